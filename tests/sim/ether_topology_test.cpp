// The real `ether` with a topology file: bad files stop it with their line and status 2, frames
// arrive at the topology's power, stations outside it hear nothing, counters come on SIGUSR1,
// and the LoRaTap capture decodes in tshark with the frames that were sent.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "EtherProcess.h"
#include "StationNode.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace {

using namespace kivra;
using namespace kivra::test;

// What a program writes on its standard output (its standard error is dropped).
std::string run(std::vector<std::string> argv) {
    // Callers parse this text without a status check. Empty output turns into zero records, which
    // the count assertions after each capture catch.
    return Subprocess::run(std::move(argv)).out;
}

// Three nodes behind a fixed 136 dB loss; node 3's antenna has 3 dBi.
const char *kWorld = R"(
[propagation]
model = "fixed"
path_loss_db = 136
[[node]]
id = 1
x_m = 0
y_m = 0
[[node]]
id = 2
x_m = 10
y_m = 0
[[node]]
id = 3
x_m = 20
y_m = 0
antenna_gain_dbi = 3
)";

TEST(EtherTopology, ABadTopologyStopsTheEtherWithItsLineAndStatus2) {
    TempDir dir;
    const struct {
        const char *name;
        std::string text;
        std::string says;
    } cases[] = {
        {"syntax", "[[node]\nid = 1\n", ":1: "},
        {"typo", std::string(kWorld) + "antena_gain_dbi = 3\n",
         ":18: unknown key 'antena_gain_dbi'"},
        {"duplicate", std::string(kWorld) + "[[node]]\nid = 2\nx_m = 1\ny_m = 1\n",
         ":18: node 2 is defined twice"},
    };
    for (const auto &c : cases) {
        const std::string file = dir.put(std::string(c.name) + ".toml", c.text);
        EtherProcess p({"--listen", "127.0.0.1:0", "--topology", file});
        const std::string text = p.readAll();
        EXPECT_EQ(p.wait(), 2) << c.name << ": " << text;
        // The message must hold the path directly followed by the line number, so a correct
        // complaint about the wrong line, or one without the file's name, fails too.
        EXPECT_NE(text.find(file + c.says), std::string::npos) << c.name << ": " << text;
        // The ether must reject the file before it announces its socket; a station waiting for
        // that announcement must not see it from a server about to exit.
        EXPECT_EQ(text.find("listening"), std::string::npos) << c.name << ": " << text;
    }
    // Nothing creates none.toml in the temporary directory, so there is no line to point at and
    // the message has only the file name and the reason.
    EtherProcess missing({"--listen", "127.0.0.1:0", "--topology", dir.host("none.toml")});
    EXPECT_NE(missing.readAll().find("none.toml: cannot be read"), std::string::npos);
    EXPECT_EQ(missing.wait(), 2);
    const std::string good = dir.put("good.toml", kWorld);
    // The topology is valid here and only the capture's directories are absent, so status 2 can be
    // put down to --pcap alone.
    EtherProcess unwritable(
        {"--listen", "127.0.0.1:0", "--topology", good, "--pcap", dir.host("no/such/dir/x.pcap")});
    EXPECT_NE(unwritable.readAll().find("--pcap: cannot write"), std::string::npos);
    EXPECT_EQ(unwritable.wait(), 2);
}

TEST(EtherTopology, PrintsTheLinkTable) {
    TempDir dir;
    EtherProcess p({"--topology", dir.put("w.toml", kWorld), "--print-links"});
    const std::string text = p.readAll();
    EXPECT_EQ(p.wait(), 0);
    // Worked through for node 3: 22 dBm - 136 dB + 3 dBi = -111 dBm. Noise in 62.5 kHz is -174 +
    // 47.96 + 6 = -120.04 dBm, which leaves an SNR of 9.04 dB.
    EXPECT_NE(text.find("1 -> 3: 20.0 m, path loss 136.00 dB, RSSI -111.00 dBm at 22.0 dBm, "
                        "SNR 9.04 dB, floor -10.0 dB at SF8: decodes"),
              std::string::npos)
        << text;
    // Links are directed: three nodes with two peers each give six lines. Counting line breaks
    // also shows that no heading or summary line is printed.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
    // Every link of this world clears even SF5's floor (-2.5 dB).
    EtherProcess usable(
        {"--topology", dir.host("w.toml"), "--print-links", "--usable", "--links-sf", "5"});
    const std::string usable_text = usable.readAll();
    EXPECT_EQ(usable.wait(), 0);
    // The margin is the SNR less the floor: 9.04 - (-2.5) = 11.54 dB.
    EXPECT_NE(usable_text.find("SNR 9.04 dB, floor -2.5 dB at SF5: decodes, margin 11.54 dB"),
              std::string::npos)
        << usable_text;
    // The weakest links, those towards nodes 1 and 2, have 6.04 dB, still above -2.5 dB, so
    // --usable filters nothing out and the count stays at six.
    EXPECT_EQ(std::count(usable_text.begin(), usable_text.end(), '\n'), 6);
    EtherProcess alone({"--topology", dir.host("w.toml"), "--usable"});
    EXPECT_NE(alone.readAll().find("--usable goes with --print-links"), std::string::npos);
    EXPECT_EQ(alone.wait(), 2);
}

// What station 1 put on air, kept in sending order so that record i of a capture can be compared
// with the frame it came from.
struct Sent {
    LoraSetup setup;
    std::vector<uint8_t> payload;
};

// Sender and receivers get the same result, which they need to hear each other. The sync word is
// left at LoraSetup's default, which the capture check later expects to be 0x12.
LoraSetup setupFor(uint8_t bw_code, uint8_t sf, uint32_t freq_hz) {
    LoraSetup s;
    s.freq_hz = freq_hz;
    s.bw_code = bw_code;
    s.sf = sf;
    s.preamble = 8;
    s.ldro = loraLdroRecommended(sf, bw_code);
    s.dio1_mask = sx::kIrqRxDone | sx::kIrqTxDone;
    return s;
}

// Sends each frame from station 1 to stations 2 and 3 (all set to the frame's settings) and
// waits until both have it.
std::vector<Sent> exchange(std::vector<std::unique_ptr<StationNode>> &st) {
    // The four frames differ in bandwidth, spreading factor, frequency and payload, so a record in
    // the wrong place or a field carried over from the frame before shows up in the comparisons.
    std::vector<Sent> sent{
        {setupFor(0x04, 7, 868100000), {0x10, 0x20, 0x30, 0x40, 0x50}},
        {setupFor(0x05, 9, 868300000), {0xAA, 0xBB}},
        {setupFor(0x06, 12, 869525000), {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {setupFor(0x03, 8, 869618000), {0xFE, 0xED}},
    };
    for (const Sent &s : sent) {
        // All chips, the sender's included, change settings before the first one listens; a
        // receiver still on the previous frame's settings would miss this one.
        for (auto &n : st) n->chip().configure(s.setup);
        // Index 0 is the sender. A fourth station, if there is one, listens as well, so that its
        // silence can be blamed on the topology and not on an idle radio.
        for (size_t i = 1; i < st.size(); ++i) st[i]->chip().receive();
        // Gives the receivers' state reports time to reach the ether, which must know who is
        // listening before the frame starts.
        sleepMs(20);
        st[0]->chip().transmit(s.payload);
        const int wait_ms = int(airtimeUs(s.setup, s.payload.size()) / 1000) + 500;
        // Only indices 1 and 2 are waited for, so the caller must pass at least three stations. A
        // fourth is left out because it is not expected to receive.
        for (size_t i = 1; i < 3; ++i) {
            EXPECT_TRUE(
                waitFor([&] { return (st[i]->chip().irq() & sx::kIrqRxDone) != 0; }, wait_ms))
                << "station " << i + 1 << ", SF" << int(s.setup.sf);
        }
        sleepMs(30);
    }
    return sent;
}

// Thermal noise of -174 dBm per hertz over the bandwidth, plus 6 dB. At 125 kHz that is -174 +
// 50.97 + 6 = -117.03 dBm.
double noiseDbm(uint8_t bw_code) {
    return -174 + 10 * std::log10(loraBandwidthHz(bw_code)) + 6;
}

// tshark's fields for every record, one map per record.
std::vector<std::map<std::string, std::string>> fields(const std::string &pcap) {
    // This order is also the column order of tshark's output, because the -e options are added
    // from the same array that the parsing loop walks.
    const char *names[] = {"loratap.channel.frequency", "loratap.channel.bandwidth",
                           "loratap.channel.sf",        "loratap.rssi.packet",
                           "loratap.rssi.current",      "loratap.rssi.snr",
                           "loratap.syncword",          "data.data"};
    // "/t" is tshark's own spelling of a tab, which is what the columns are split on below.
    std::vector<std::string> cmd = {"tshark", "-r", pcap, "-T", "fields", "-E", "separator=/t"};
    for (const char *n : names) {
        cmd.push_back("-e");
        cmd.push_back(n);
    }
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream lines(run(cmd));
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> rec;
        std::istringstream cols(line);
        std::string col;
        for (const char *n : names) {
            // tshark keeps the separator of a field it has no value for, so an absent field reads
            // as an empty string and the later columns stay in step.
            std::getline(cols, col, '\t');
            rec[n] = col;
        }
        out.push_back(rec);
    }
    return out;
}

// Two lower-case digits per byte with no separators, the form in which data.data is compared:
// {0xFE, 0xED} becomes "feed".
std::string hex(const std::vector<uint8_t> &b) {
    std::string s;
    char h[3];
    for (uint8_t x : b) {
        std::snprintf(h, sizeof h, "%02x", x);
        s += h;
    }
    return s;
}

// Splits `tshark -V` output into one text per frame.
std::vector<std::string> verbose(const std::string &pcap) {
    std::vector<std::string> frames;
    std::istringstream lines(run({"tshark", "-r", pcap, "-V"}));
    for (std::string line; std::getline(lines, line);) {
        // Only a line that starts with "Frame " in its first column opens a new text; the details
        // under it are indented. Lines before the first such heading are dropped.
        if (line.rfind("Frame ", 0) == 0) frames.emplace_back();
        if (!frames.empty()) frames.back() += line + "\n";
    }
    return frames;
}

TEST(EtherTopology, FramesArriveAtTheTopologysPowerAndDecodeInTshark) {
    TempDir dir;
    const std::string pcap = dir.host("rx.pcap"), log = dir.host("outcomes.jsonl");
    EtherProcess ether({"--listen", "127.0.0.1:0", "--topology", dir.put("w.toml", kWorld),
                        "--pcap", pcap, "--outcome-log", log});
    const uint16_t port = ether.port();
    ASSERT_NE(port, 0) << ether.readAll();
    EXPECT_NE(ether.seen().find("3 nodes, 6 links"), std::string::npos) << ether.seen();
    std::vector<std::unique_ptr<StationNode>> st;
    // Node 4 is not in kWorld but may still join. Stations are stored in this order, so station n
    // is st[n - 1].
    for (int id : {1, 2, 3, 4}) {
        st.push_back(StationNode::join(id, port));
        ASSERT_NE(st.back(), nullptr);
    }
    EXPECT_NE(ether.readUntil("station 4 is not in the topology"), "");
    const std::vector<Sent> sent = exchange(st);
    // The packet status carries the topology's RSSI: 22 dBm - 136 dB (+3 dBi at node 3).
    EXPECT_EQ(st[1]->chip().packetStatus()[0], 228);  // -114 dBm
    EXPECT_EQ(st[2]->chip().packetStatus()[0], 222);  // -111 dBm
    EXPECT_EQ(st[3]->chip().irq() & sx::kIrqRxDone, 0) << "a station outside the topology heard";
    // Sent only after the exchange, so the totals are final. Reading on to node 4's line ensures
    // that the lines of nodes 1 to 3 are in the text already.
    ether.signal(SIGUSR1);
    const std::string report = ether.readUntil("ether: node 4:");
    EXPECT_NE(report.find("ether: node 1: sent 4, received 0, lost 0, airtime"), std::string::npos)
        << report;
    EXPECT_NE(report.find("ether: node 2: sent 0, received 4, lost 0"), std::string::npos)
        << report;
    // The counter report points into the outcome log: node 1 sent frames 1 to 4.
    EXPECT_NE(report.find("channel busy"), std::string::npos) << report;
    EXPECT_NE(report.find(", last frame 4\n"), std::string::npos) << report;
    // The figures a node's stats-radio gives, as the medium saw them.
    EXPECT_NE(report.find("ether: node 2 radio: {\"last_rssi\":-114,\"last_snr\":"),
              std::string::npos)
        << report;
    // Node 1 only transmitted, so its last RSSI and SNR stay at zero.
    EXPECT_NE(report.find("ether: node 1 radio: {\"last_rssi\":0,\"last_snr\":0.00,"),
              std::string::npos)
        << report;
    // The ether must have ended before its capture and log are read, otherwise the last records
    // might not be in the files yet.
    EXPECT_EQ(ether.wait(SIGTERM), 0);
    for (auto &n : st) EXPECT_EQ(n->violations(), 0u) << n->violationText();

    // Two reception attempts per frame, receivers in node order, each header as sent.
    const auto recs = fields(pcap);
    const auto frames = verbose(pcap);
    // Four frames at two receivers make eight records. The counts are asserted because the loop
    // indexes both lists and the sent frames by them.
    ASSERT_EQ(recs.size(), 2 * sent.size());
    ASSERT_EQ(frames.size(), recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
        // Records 0 and 1 belong to the first frame, 2 and 3 to the second; within a pair the even
        // one is node 2's and the odd one node 3's.
        const Sent &s = sent[i / 2];
        const double rssi = i % 2 == 0 ? -114.0 : -111.0;
        const double bw_khz = loraBandwidthHz(s.setup.bw_code) / 1000;
        // LoRaTap counts bandwidth in steps of 125 kHz: 125, 250 and 500 kHz give 1, 2 and 4. 62.5
        // kHz is less than one step and is expected as 0.
        const int bw_code = bw_khz == 62.5 ? 0 : int(bw_khz / 125);
        // The header holds the SNR in quarter decibels. For -114 dBm at 125 kHz it is 3.03 dB, so
        // 12.
        const long snr_q = std::lround((rssi - noiseDbm(s.setup.bw_code)) * 4);
        const std::string what = "record " + std::to_string(i);
        EXPECT_EQ(recs[i].at("loratap.channel.frequency"), std::to_string(s.setup.freq_hz)) << what;
        EXPECT_EQ(recs[i].at("loratap.channel.bandwidth"), std::to_string(bw_code)) << what;
        EXPECT_EQ(recs[i].at("loratap.channel.sf"), std::to_string(s.setup.sf)) << what;
        // The header stores the packet RSSI as an offset from -139 dBm: -114 becomes 25 and -111
        // becomes 28.
        EXPECT_EQ(recs[i].at("loratap.rssi.packet"), std::to_string(int(rssi) + 139)) << what;
        // tshark prints the raw byte unsigned, so a negative SNR appears in two's complement. Node
        // 2 at 500 kHz has -2.99 dB, which is -12 quarters and reads as 244.
        EXPECT_EQ(recs[i].at("loratap.rssi.snr"), std::to_string(uint8_t(int8_t(snr_q)))) << what;
        EXPECT_EQ(recs[i].at("loratap.syncword"), "0x12") << what;
        EXPECT_EQ(recs[i].at("data.data"), hex(s.payload)) << what;
        // The dissector's own reading of the same header.
        const std::string &v = frames[i];
        EXPECT_NE(v.find("LoRaTap header"), std::string::npos) << v;
        EXPECT_NE(v.find("Frequency: " + std::to_string(s.setup.freq_hz) + "Hz"), std::string::npos)
            << v;
        EXPECT_NE(v.find("Spreading Factor: " + std::to_string(s.setup.sf) + "\n"),
                  std::string::npos)
            << v;
        // The 62.5 kHz frame is left out here, as its code 0 does not stand for a whole number of
        // 125 kHz steps.
        if (bw_code != 0) {
            EXPECT_NE(v.find("Bandwidth: " + std::to_string(int(bw_khz)) + " KHz"),
                      std::string::npos)
                << v;
        }
        EXPECT_NE(v.find("Packet: " + std::to_string(int(rssi)) + " dBm"), std::string::npos) << v;
        // tshark 4.0 shows the SNR as a whole-dB magnitude.
        EXPECT_NE(v.find("SNR: " + std::to_string(std::labs(snr_q) / 4) + " dB"), std::string::npos)
            << v;
    }

    // The outcome log: a tx line and a line per receiver in range (not node 4).
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3 * sent.size());
    // The prefix stops before the start time's value, which differs from run to run.
    EXPECT_EQ(lines[0].rfind("{\"event\":\"tx\",\"frame\":1,\"node\":1,\"seq\":1,\"start_us\":", 0),
              0u)
        << lines[0];
    EXPECT_NE(lines[0].find("\"freq_hz\":868100000,\"bw_hz\":125000,\"sf\":7"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("\"rx_node\":2"), std::string::npos) << lines[1];
    // Nothing else was on air, so the SINR equals the SNR: -114 + 117.03 = 3.03 dB.
    EXPECT_NE(lines[1].find("\"rssi_dbm\":-114.00,\"snr_db\":3.03,\"sinr_db\":3.03,"
                            "\"outcome\":\"ok\""),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("\"rx_node\":3"), std::string::npos) << lines[2];
}

// The same exchange as in the receive capture, but the count must equal the frames sent although
// two stations receive each one.
TEST(EtherTopology, TransmitModeCapturesEachFrameOnce) {
    TempDir dir;
    const std::string pcap = dir.host("tx.pcap");
    EtherProcess ether({"--listen", "127.0.0.1:0", "--topology", dir.put("w.toml", kWorld),
                        "--pcap", pcap, "--pcap-mode", "tx"});
    const uint16_t port = ether.port();
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<StationNode>> st;
    for (int id : {1, 2, 3}) st.push_back(StationNode::join(id, port));
    const std::vector<Sent> sent = exchange(st);
    // As in the test above, the ether is stopped before tshark opens its capture.
    EXPECT_EQ(ether.wait(SIGTERM), 0);
    const auto recs = fields(pcap);
    ASSERT_EQ(recs.size(), sent.size());
    for (size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].at("loratap.channel.frequency"), std::to_string(sent[i].setup.freq_hz));
        EXPECT_EQ(recs[i].at("loratap.channel.sf"), std::to_string(sent[i].setup.sf));
        EXPECT_EQ(recs[i].at("loratap.rssi.packet"), "255");  // no receiver: not available
        EXPECT_EQ(recs[i].at("data.data"), hex(sent[i].payload));
    }
}

}  // namespace
