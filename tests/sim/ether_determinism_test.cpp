// The same topology, seed and schedule of transmissions give the same outcome log, run after
// run: the medium decides from the frames' own times, never from when their reports arrived.
// The schedule is played by protocol-level stations (StationLoad) against the real `ether` in
// virtual time, so every transmission starts at its scheduled moment however busy the host is.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "EtherProcess.h"
#include "TempDir.h"
#include "kivra/air/TimeOnAir.h"
#include "quorrel/StationLoad.h"

namespace {

using namespace kivra::test;
using quorrel::StationLoad;

const char *kWorld = R"(
[[node]]
id = 1
x_m = 0
y_m = 0
[[node]]
id = 2
x_m = 300
y_m = 0
[[node]]
id = 3
x_m = 600
y_m = 0
antenna_gain_dbi = 2
[[node]]
id = 4
x_m = 150
y_m = 250
[[node]]
id = 5
x_m = 4000
y_m = 0
[[node]]
id = 6
x_m = 100
y_m = 100
)";

kivra::AirConfig profile(uint8_t sf) {
    kivra::AirConfig c;
    c.freq_hz = 869618000;
    c.bw_code = 0x03;
    c.sf = sf;
    c.preamble_symbols = 16;
    c.sync_word = 0x1424;
    c.ldro = kivra::loraLdroRecommended(sf, c.bw_code);
    return c;
}

std::vector<StationLoad::Station> stations() {
    std::vector<StationLoad::Station> s;
    for (int n = 1; n <= 6; ++n) s.push_back({n, profile(n == 6 ? 9 : 8), 22});
    return s;
}

// Busy traffic with many overlaps, but no frame starting within 20 ms of another's end, and no
// node sending while its last frame is still on air: decisions never hinge on a report's delay.
std::vector<StationLoad::Tx> schedule() {
    std::mt19937 rng(7);
    std::vector<std::pair<uint64_t, uint64_t>> frames;  // start, end
    std::vector<uint64_t> busy_until(7, 0);
    std::vector<StationLoad::Tx> txs;
    const auto all = stations();
    for (int tries = 0; txs.size() < 36 && tries < 10000; ++tries) {
        const int node = 1 + int(rng() % 6);
        const uint64_t at = 1000 * (rng() % 4000);
        const size_t len = 10 + rng() % 50;
        const uint64_t end = at + StationLoad::airtimeUs(all[size_t(node - 1)].cfg, len);
        if (at < busy_until[size_t(node)] + 5000) continue;
        bool clear = true;
        for (const auto &[s, e] : frames) {
            const auto near = [](uint64_t a, uint64_t b) {
                return (a > b ? a - b : b - a) < 20000;
            };
            if (near(at, e) || near(end, s) || near(at, s) || near(end, e)) clear = false;
        }
        if (!clear) continue;
        frames.emplace_back(at, end);
        busy_until[size_t(node)] = end;
        txs.push_back({at, node, len});
    }
    std::sort(txs.begin(), txs.end(),
              [](const StationLoad::Tx &a, const StationLoad::Tx &b) { return a.at_us < b.at_us; });
    return txs;
}

// The values of every "outcome" field.
std::set<std::string> outcomesOf(const std::string &log) {
    std::set<std::string> out;
    const std::string key = "\"outcome\":\"";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        const size_t from = at + key.size();
        out.insert(log.substr(from, log.find('"', from) - from));
    }
    return out;
}

// Runs the schedule once; returns the outcome log.
std::string runOnce(const std::string &seed) {
    TempDir dir;
    const std::string world = dir.host("world.toml"), log = dir.host("outcomes.jsonl");
    std::ofstream(world) << kWorld;
    const std::vector<StationLoad::Station> all = stations();
    EtherProcess ether({"--listen", "127.0.0.1:0", "--topology", world, "--seed", seed,
                        "--outcome-log", log, "--outcome-log-level", "all", "--clock", "virtual",
                        "--wait-for", std::to_string(all.size())});
    const uint16_t port = ether.port();
    EXPECT_NE(port, 0) << ether.readAll();
    std::string error;
    std::unique_ptr<StationLoad> load =
        StationLoad::open("127.0.0.1:" + std::to_string(port), all, &error);
    EXPECT_NE(load, nullptr) << error;
    if (!load) return "";
    EXPECT_TRUE(load->virtualTime());
    const std::vector<StationLoad::Tx> txs = schedule();
    const uint64_t origin = 200000;
    load->play(txs, origin);
    // Past the end of the last frame, so every verdict is in the log.
    uint64_t last_end = 0;
    for (const StationLoad::Tx &t : txs)
        last_end =
            std::max(last_end,
                     origin + t.at_us + StationLoad::airtimeUs(all[size_t(t.node - 1)].cfg, t.len));
    load->settle(last_end + 100000);
    EXPECT_EQ(load->stats().late_sends, 0u) << "a transmission missed its moment";
    load->leaveAll();
    EXPECT_EQ(ether.wait(SIGTERM), 0);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(EtherDeterminism, SameSeedSameScheduleSameOutcomeLog) {
    const std::string first = runOnce("42");
    const std::string second = runOnce("42");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second);
    const size_t lines = size_t(std::count(first.begin(), first.end(), '\n'));
    EXPECT_GT(lines, 36u * 2);  // a tx line and rx lines for each transmission
    // The schedule exercises the rules, not just clean receptions.
    const std::set<std::string> outcomes = outcomesOf(first);
    for (const char *o : {"ok", "below_sensitivity", "wrong_channel", "half_duplex"})
        EXPECT_EQ(outcomes.count(o), 1u) << o << " never happened";
    EXPECT_TRUE(outcomes.count("collision") + outcomes.count("capture_lost") > 0);
    // Another seed draws other shadowing: other powers.
    EXPECT_NE(runOnce("43"), first);
}

}  // namespace
