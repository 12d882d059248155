// The first medium model on its own: who hears a frame, half duplex, and the fate of
// overlapping and cut frames.
#include <gtest/gtest.h>

#include <tuple>

#include "quorrel/FixedLinkMedium.h"

namespace {

using namespace quorrel;

// Keeps what the medium reports, in call order, so a test can check it after the call returns. A
// spoil is stored as receiver, frame id, fate and the optional cut time.
struct RecordingSink final : MediumSink {
    std::vector<std::pair<uint64_t, Arrival>> arrivals;
    std::vector<std::tuple<int, uint64_t, Spoil, std::optional<uint64_t>>> spoils;
    void frameArrives(const Transmission &tx, const Arrival &a) override {
        arrivals.emplace_back(tx.id, a);
    }
    void frameSpoiled(int rx, uint64_t id, Spoil s, std::optional<uint64_t> cut) override {
        spoils.emplace_back(rx, id, s, cut);
    }
    // Returns the first match, or null if the frame was never announced to that receiver. The
    // pointer leads into the arrivals vector, so a later frameArrives may invalidate it: look it
    // up after the last transmission.
    const Arrival *arrival(uint64_t id, int rx) const {
        for (const auto &[i, a] : arrivals) {
            if (i == id && a.rx_node == rx) return &a;
        }
        return nullptr;
    }
};

RadioConfig config() {
    RadioConfig c;
    c.freq_hz = 869618000;
    c.bw_code = 0x03;
    c.bw_hz = 62500;
    c.sf = 8;
    c.sync_word = 0x1424;
    c.preamble_symbols = 16;
    return c;
}

// The offsets are fixed and fit config() only; passing another configuration does not change them.
// At SF 8 and 62500 Hz a symbol lasts 256 / 62500 s = 4096 us, so the 16 preamble symbols take
// 65536 us, the lock offset. A frame starting at 1000 locks at 66536, ends its header at 116712
// and ends at 178152.
Transmission tx(uint64_t id, int node, uint64_t start_us, const RadioConfig &c = config()) {
    Transmission t;
    t.id = id;
    t.node = node;
    t.cfg = c;
    t.start_us = start_us;
    t.lock_us = start_us + 65536;
    t.header_end_us = start_us + 115712;
    t.end_us = start_us + 177152;
    return t;
}

RadioState listening(const RadioConfig &c = config()) {
    return RadioState{RadioMode::kRx, c, 0};
}

TEST(FixedLinkMedium, DecodabilityFollowsTheReceiversSettings) {
    // A frame can arrive without being decodable: wrong SF, sync word, IQ or bandwidth still gives
    // an arrival, while a carrier 200 kHz away gives none. A 10 kHz offset changes nothing.
    const struct {
        const char *name;
        void (*change)(RadioConfig &);
        bool arrives;
        bool decodable;
    } cases[] = {
        {"same settings", [](RadioConfig &) {}, true, true},
        {"small carrier offset", [](RadioConfig &c) { c.freq_hz += 10000; }, true, true},
        {"other SF", [](RadioConfig &c) { c.sf = 9; }, true, false},
        {"other sync word", [](RadioConfig &c) { c.sync_word = 0x3444; }, true, false},
        {"inverted IQ", [](RadioConfig &c) { c.iq_inverted = true; }, true, false},
        {"other bandwidth",
         [](RadioConfig &c) {
             // The code and the width in Hz describe the same bandwidth, so both change together.
             c.bw_code = 0x04;
             c.bw_hz = 125000;
         },
         true, false},
        {"other channel", [](RadioConfig &c) { c.freq_hz += 200000; }, false, false},
    };
    for (const auto &c : cases) {
        FixedLinkMedium m({-90.0, 3.0});
        RecordingSink sink;
        RadioConfig rx = config();
        // Only the receiver's settings change; the sender and its frame keep config().
        c.change(rx);
        m.radioChanged(1, listening(), 0);
        m.radioChanged(2, listening(rx), 0);
        m.transmissionStarted(tx(1, 1, 1000), 1000, sink);
        const Arrival *a = sink.arrival(1, 2);
        EXPECT_EQ(a != nullptr, c.arrives) << c.name;
        if (a != nullptr) {
            EXPECT_EQ(a->decodable, c.decodable) << c.name;
            EXPECT_DOUBLE_EQ(a->rssi_dbm, -90.0);
            EXPECT_DOUBLE_EQ(a->snr_db, 3.0);
        }
        // Station 1 was last reported as listening, with matching settings, so the medium has to
        // leave it out because it is the sender and not because of its radio mode.
        EXPECT_EQ(sink.arrival(1, 1), nullptr) << c.name << ": the sender hears itself";
    }
}

TEST(FixedLinkMedium, OverlapLosesBothFramesAtTheReceiver) {
    // The fate of frame 1 depends on how far it has got when frame 2 starts. Frame 2 at 31000
    // comes before the lock at 66536, so nothing is received; at 81000 it falls before the
    // header's end at 116712; at 151000 it hits the payload.
    const struct {
        const char *name;
        uint64_t second_start;
        Spoil first_fate;
    } cases[] = {
        {"during the preamble", 1000 + 30000, Spoil::kSilent},
        {"during the header", 1000 + 80000, Spoil::kHeader},
        {"during the payload", 1000 + 150000, Spoil::kPayload},
    };
    for (const auto &c : cases) {
        FixedLinkMedium m({});
        RecordingSink sink;
        for (int n = 1; n <= 3; ++n) m.radioChanged(n, listening(), 0);
        m.transmissionStarted(tx(1, 1, 1000), 1000, sink);
        // Station 2 switches to sending before its frame is announced, while frame 1 is still on
        // air.
        m.radioChanged(2, RadioState{RadioMode::kTx, config(), 0}, c.second_start);
        m.transmissionStarted(tx(2, 2, c.second_start), c.second_start, sink);
        const Arrival *second = sink.arrival(2, 3);
        ASSERT_NE(second, nullptr);
        // Frame 2 overlaps from its first moment, so its fate comes with the arrival itself and
        // not through a later frameSpoiled.
        EXPECT_EQ(second->spoil, Spoil::kSilent) << c.name;
        // Without this flag the loop would pass even if no spoil had been reported for station 3.
        bool first_spoilt_at_3 = false;
        for (const auto &[rx, id, s, cut] : sink.spoils) {
            if (rx == 3 && id == 1) {
                EXPECT_EQ(s, c.first_fate) << c.name;
                first_spoilt_at_3 = true;
            }
        }
        EXPECT_TRUE(first_spoilt_at_3) << c.name;
        // Half duplex: station 2 started sending while hearing frame 1.
        bool lost_at_2 = false;
        for (const auto &[rx, id, s, cut] : sink.spoils) lost_at_2 |= rx == 2 && id == 1;
        EXPECT_TRUE(lost_at_2) << c.name;
        // The arrival must exist here, as it is dereferenced directly; it is only marked
        // undecodable, although station 1's last reported mode is still kRx.
        EXPECT_FALSE(sink.arrival(2, 1)->decodable) << c.name << ": station 1 is still sending";
    }
}

TEST(FixedLinkMedium, FramesOneAfterTheOtherDoNotCollide) {
    FixedLinkMedium m({});
    RecordingSink sink;
    for (int n = 1; n <= 3; ++n) m.radioChanged(n, listening(), 0);
    m.transmissionStarted(tx(1, 1, 1000), 1000, sink);
    // Frame 2 starts at 178152, exactly when frame 1 ends. The end moment no longer belongs to a
    // frame, so touching frames do not overlap and only frame 2 remains on air.
    m.advance(1000 + 177152, sink);
    m.transmissionStarted(tx(2, 2, 1000 + 177152), 1000 + 177152, sink);
    EXPECT_TRUE(sink.spoils.empty());
    EXPECT_EQ(sink.arrival(2, 3)->spoil, Spoil::kNone);
    EXPECT_EQ(m.onAir(), 1u);
}

TEST(FixedLinkMedium, AnAbortedTransmissionIsCutAtEveryReceiver) {
    FixedLinkMedium m({});
    RecordingSink sink;
    for (int n = 1; n <= 3; ++n) m.radioChanged(n, listening(), 0);
    m.transmissionStarted(tx(1, 1, 1000), 1000, sink);
    // The two times differ on purpose: the spoils must carry the first, 121000, as the cut. That
    // is past the header's end at 116712, hence kPayload. Two spoils for three stations means one
    // for each receiver.
    m.transmissionAborted(1, 1000 + 120000, 1000 + 120100, sink);
    ASSERT_EQ(sink.spoils.size(), 2u);
    for (const auto &[rx, id, s, cut] : sink.spoils) {
        EXPECT_EQ(s, Spoil::kPayload);
        EXPECT_EQ(cut, std::optional<uint64_t>(1000 + 120000));
    }
    EXPECT_EQ(m.onAir(), 0u);
}

TEST(FixedLinkMedium, ForgetsAStationThatLeft) {
    FixedLinkMedium m({});
    RecordingSink sink;
    m.radioChanged(1, listening(), 0);
    m.radioChanged(2, listening(), 0);
    // The station leaves before the frame starts, and the sender gets no arrival of its own, so
    // nobody is left to hear it.
    m.stationLeft(2, 10);
    m.transmissionStarted(tx(1, 1, 1000), 1000, sink);
    EXPECT_TRUE(sink.arrivals.empty());
}

}  // namespace
