// The radio stack end to end: two node processes joined to a real ether on loopback. Every
// frame one sends arrives once at the other with the same bytes, with the RSSI and SNR the
// ether gave it, one time on air after the transmission started.
// Built twice: on the ether's virtual clock (E2E_VIRTUAL, the arrival time is exact) and on
// the host clock (the real-time tier, where the receiver's scheduling adds a margin).
#include <chrono>
#include <optional>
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

#ifdef E2E_VIRTUAL
constexpr bool kVirtual = true;
#define E2E_CASE FramesCrossTheEtherIntactInVirtualTime
#else
constexpr bool kVirtual = false;
#define E2E_CASE FramesCrossTheEtherIntactOnTheHostClock
#endif

using Env = std::vector<std::pair<std::string, std::string>>;

struct Exchange {
    std::vector<std::vector<std::string>> sent, received;
};

// One exchange: the sender's "sent" lines and the receiver's "frame" lines, as words.
void exchange(const std::vector<std::string> &lengths, Exchange &run) {
    std::vector<std::string> ether_args = {ETHER_BIN, "--listen", "127.0.0.1:0", "--rssi-dbm",
                                           "-85",     "--snr-db", "7.5"};
    if (kVirtual) {
        // Time stays at 0 until both stations have joined.
        for (const char *a : {"--clock", "virtual", "--wait-for", "2"}) ether_args.push_back(a);
    }
    Child ether(ether_args, {});
    std::string line;
    ASSERT_TRUE(ether.readLine(line, 5000));
    const std::string prefix = "ether: listening on ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    std::string address = line.substr(prefix.size());

    auto station = [&](std::vector<std::string> args) {
        if (kVirtual) args.insert(args.begin(), "--sim-time");
        args.insert(args.begin(), STATION_BIN);
        return args;
    };
    Child rx(station({"rx", std::to_string(lengths.size())}),
             {{"QUORREL_ETHER", address}, {"QUORREL_NODE_ID", "1"}});
    std::vector<std::string> tx_args = {"tx"};
    tx_args.insert(tx_args.end(), lengths.begin(), lengths.end());
    const Env tx_env = {{"QUORREL_ETHER", address}, {"QUORREL_NODE_ID", "2"}};
    // In virtual time the receiver's setup waits for the second station, so both start at
    // once; the sender's lead covers the receiver's arming in either mode.
    std::optional<Child> tx;
    if (kVirtual) tx.emplace(station(tx_args), tx_env);
    ASSERT_TRUE(rx.readLine(line, 10000));
    ASSERT_EQ(line, "ready");
    if (!kVirtual) tx.emplace(station(tx_args), tx_env);

    std::vector<std::vector<std::string>> &sent = run.sent, &received = run.received;
    while (tx->readLine(line, 20000)) sent.push_back(words(line));
    EXPECT_EQ(tx->wait(), 0);
    while (rx.readLine(line, 5000)) {
        std::vector<std::string> w = words(line);
        if (!w.empty() && w[0] == "frame") received.push_back(w);
        if (!w.empty() && w[0] == "done") {
            ASSERT_EQ(w.size(), 2u);
            EXPECT_EQ(w[1], "0") << "an event that brought no frame";
        }
    }
    EXPECT_EQ(rx.wait(), 0);
}

TEST(RadioEndToEnd, E2E_CASE) {
    const std::vector<std::string> lengths = {"10", "50", "100", "200", "255"};
    Exchange run;
    ASSERT_NO_FATAL_FAILURE(exchange(lengths, run));
    const auto &sent = run.sent;
    const auto &received = run.received;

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
        if (kVirtual) {
            // The receiver's idle ends at the interrupt: only the chip's own delays (mode
            // changes, the last symbol's decoding) lie between the sender's start and it.
            const long long delay_us =
                std::stoll(received[i][4]) - std::stoll(sent[i][2]) - std::stoll(sent[i][3]);
            EXPECT_GE(delay_us, 0) << "frame " << i;
            EXPECT_LT(delay_us, 10000) << "frame " << i;
        } else {
            // The receiver notices the frame at its next pass; a generous bound for a loaded
            // host.
            EXPECT_GE(rx_done_ms, tx_start_ms + airtime_ms - 2.0) << "frame " << i;
            EXPECT_LE(rx_done_ms, tx_start_ms + airtime_ms + 40.0) << "frame " << i;
        }
    }
    if (kVirtual) {
        // Simulated time is exact: a second run gives the same times to the microsecond.
        Exchange again;
        ASSERT_NO_FATAL_FAILURE(exchange(lengths, again));
        EXPECT_EQ(again.sent, run.sent);
        EXPECT_EQ(again.received, run.received);
    }
}

}  // namespace
