// The radio stack end to end: two node processes joined to a real ether on loopback. Every
// frame one sends arrives once at the other with the same bytes, with the RSSI and SNR the
// ether gave it, one time on air after the transmission started.
#include <chrono>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Subprocess.h"

namespace {

// A child process whose standard output is read line by line.
class Child : public Subprocess {
  public:
    Child(std::vector<std::string> args,
          const std::vector<std::pair<std::string, std::string>> &env)
        : Subprocess(std::move(args), options(env)) {}

    bool readLine(std::string &line, int timeout_ms) {
        return Subprocess::readLine(line, std::chrono::milliseconds(timeout_ms));
    }

  private:
    static Options options(const std::vector<std::pair<std::string, std::string>> &env) {
        Options o{.env = {}, .stderr_mode = Stderr::Inherit};
        for (const auto &[name, value] : env) o.env.emplace_back(name, value);
        return o;
    }
};

std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

TEST(RadioEndToEnd, FramesCrossTheEtherIntact) {
    Child ether({ETHER_BIN, "--listen", "127.0.0.1:0", "--rssi-dbm", "-85", "--snr-db", "7.5"}, {});
    std::string line;
    ASSERT_TRUE(ether.readLine(line, 5000));
    const std::string prefix = "ether: listening on ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    std::string address = line.substr(prefix.size());

    const std::vector<std::string> lengths = {"10", "50", "100", "200", "255"};
    Child rx({STATION_BIN, "rx", std::to_string(lengths.size())},
             {{"QUORREL_ETHER", address}, {"QUORREL_NODE_ID", "1"}});
    ASSERT_TRUE(rx.readLine(line, 10000));
    ASSERT_EQ(line, "ready");

    std::vector<std::string> tx_args = {STATION_BIN, "tx"};
    tx_args.insert(tx_args.end(), lengths.begin(), lengths.end());
    Child tx(tx_args, {{"QUORREL_ETHER", address}, {"QUORREL_NODE_ID", "2"}});

    std::vector<std::vector<std::string>> sent, received;
    while (tx.readLine(line, 20000)) sent.push_back(words(line));
    EXPECT_EQ(tx.wait(), 0);
    while (rx.readLine(line, 5000)) {
        std::vector<std::string> w = words(line);
        if (!w.empty() && w[0] == "frame") received.push_back(w);
        if (!w.empty() && w[0] == "done") {
            ASSERT_EQ(w.size(), 2u);
            EXPECT_EQ(w[1], "0") << "an event that brought no frame";
        }
    }
    EXPECT_EQ(rx.wait(), 0);

    ASSERT_EQ(sent.size(), lengths.size());
    ASSERT_EQ(received.size(), lengths.size());
    for (size_t i = 0; i < sent.size(); i++) {
        ASSERT_EQ(sent[i].size(), 4u);
        ASSERT_EQ(received[i].size(), 6u);
        EXPECT_EQ(received[i][1], sent[i][1]) << "frame " << i << ": the same bytes";
        EXPECT_EQ(received[i][2], "-85.00") << "frame " << i;
        EXPECT_EQ(received[i][3], "7.50") << "frame " << i;
        double tx_start_ms = std::stod(sent[i][2]) / 1000.0;
        double airtime_ms = std::stod(sent[i][3]) / 1000.0;
        double rx_done_ms = std::stod(received[i][4]) / 1000.0;
        // The receiver notices the frame at its next pass; a generous bound for a loaded host.
        EXPECT_GE(rx_done_ms, tx_start_ms + airtime_ms - 2.0) << "frame " << i;
        EXPECT_LE(rx_done_ms, tx_start_ms + airtime_ms + 40.0) << "frame " << i;
    }
}

}  // namespace
