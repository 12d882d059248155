// The outcome log's levels: which receptions each writes, that every one is counted, and that
// the lines written by the log's own thread are complete after flush().
#include "quorrel/OutcomeLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "quorrel/LoraPhy.h"

namespace {

using quorrel::Decision;
using quorrel::Outcome;
using quorrel::OutcomeLog;
using quorrel::Reception;

Decision decision(uint64_t id) {
    Decision d;
    d.tx.id = id;
    d.tx.node = 1;
    d.tx.seq = 7;
    d.tx.cfg.sf = 8;
    d.tx.cfg.bw_code = 0x03;  // 62.5 kHz
    d.tx.start_us = 1000;
    d.tx.end_us = 2000;
    d.tx.payload = {0x09, 0x01, 0xAB, 1, 2, 3};  // a flood text with one hop
    // -10 dB for SF8. The two half-duplex receivers lie on either side of it, at -13 and -9 dB, so
    // kHeard must tell them apart by SNR, while the collision sits exactly on it and still counts
    // as heard. Node 7 has no SNR, and a test of snr >= floor would drop it, yet kHeard writes it.
    const double floor = kivra::snrFloorDb(8);
    const struct {
        int node;
        Outcome outcome;
        double snr_db;
    } rx[] = {
        {2, Outcome::kOk, 5},
        {3, Outcome::kBelowSensitivity, floor - 1},
        {4, Outcome::kHalfDuplex, floor - 3},  // sending, and too weak anyway: not heard
        {5, Outcome::kHalfDuplex, floor + 1},  // would have heard it
        {6, Outcome::kCollision, floor},
        {7, Outcome::kNotListening, NAN},
    };
    for (const auto &r : rx) {
        Reception x;
        x.rx_node = r.node;
        x.outcome = r.outcome;
        x.snr_db = r.snr_db;
        d.receptions.push_back(x);
    }
    return d;
}

// Reads from the start to the end of the file. A line longer than the 4095 characters that fit in
// the buffer would come back as two and upset the count of lines.
std::vector<std::string> lines(FILE *f) {
    std::rewind(f);
    std::vector<std::string> out;
    char b[4096];
    while (std::fgets(b, sizeof b, f)) out.emplace_back(b);
    return out;
}

TEST(OutcomeLog, LevelsWriteTheirReceptionsAndCountThemAll) {
    const struct {
        OutcomeLog::Level level;
        std::vector<int> written;
    } cases[] = {
        {OutcomeLog::Level::kAll, {2, 3, 4, 5, 6, 7}},
        {OutcomeLog::Level::kHeard, {2, 5, 6, 7}},
        {OutcomeLog::Level::kTx, {}},
    };
    for (const auto &c : cases) {
        const std::string what = OutcomeLog::levelName(c.level);
        FILE *f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        {
            // The inner block ends the log before the file is closed, since the log's thread
            // writes to it.
            OutcomeLog log(f, c.level);
            for (uint64_t id = 1; id <= 3; ++id) log.decided(decision(id));
            // Without this the lines could still be waiting for the log's thread when the file is
            // read.
            log.flush();
            const std::vector<std::string> got = lines(f);
            // One tx line per frame plus its written receptions: 3 * (1 + 4) = 15 at kHeard, where
            // frame 2's block then starts at index 5.
            ASSERT_EQ(got.size(), 3 * (1 + c.written.size())) << what;
            for (uint64_t id = 1; id <= 3; ++id) {
                const size_t at = (id - 1) * (1 + c.written.size());
                EXPECT_EQ(
                    got[at].rfind(
                        "{\"event\":\"tx\",\"frame\":" + std::to_string(id) + ",\"node\":1,", 0),
                    0u)
                    << what << ": " << got[at];
                EXPECT_NE(got[at].find("\"receivers\":6,\"route\":\"flood\",\"type\":\"text\""),
                          std::string::npos)
                    << what << ": " << got[at];
                for (size_t k = 0; k < c.written.size(); ++k) {
                    EXPECT_NE(got[at + 1 + k].find("\"frame\":" + std::to_string(id) +
                                                   ",\"tx_node\":1,\"seq\":7,\"rx_node\":" +
                                                   std::to_string(c.written[k]) + ","),
                              std::string::npos)
                        << what << ": " << got[at + 1 + k];
                }
            }
            const OutcomeLog::Counts n = log.counts();
            EXPECT_EQ(n.tx, 3u) << what;
            // The counts ignore the level: six receptions in three decisions make 18, even at kTx,
            // where none is written.
            EXPECT_EQ(n.rx, 18u) << what;
            EXPECT_EQ(n.rx_written, 3 * c.written.size()) << what;
            EXPECT_EQ(n.rx_by_outcome[size_t(Outcome::kHalfDuplex)], 6u) << what;
            EXPECT_EQ(n.rx_by_outcome[size_t(Outcome::kOk)], 3u) << what;
        }
        std::fclose(f);
    }
}

TEST(OutcomeLog, LevelNames) {
    OutcomeLog::Level l = OutcomeLog::Level::kAll;
    // Going from name to level and back shows that both directions use the same words; l starts at
    // kAll, so "heard" and "tx" prove that the level is really set.
    for (const char *name : {"all", "heard", "tx"}) {
        ASSERT_TRUE(OutcomeLog::parseLevel(name, &l)) << name;
        EXPECT_STREQ(OutcomeLog::levelName(l), name);
    }
    EXPECT_FALSE(OutcomeLog::parseLevel("none", &l));
}

}  // namespace
