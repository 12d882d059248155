// The medium's reception rules at one receiver, as tables of two or three transmitters: capture
// by energy, the preamble lock, one demodulator per receiver, imperfect orthogonality between
// spreading factors, the SNR floor, half duplex and the receiver's settings.
#include <gtest/gtest.h>

#include <cmath>

#include "MediumBench.h"

namespace {

using namespace quorrel;
using namespace quorrel::test;
using kivra::noiseFloorDbm;
using kivra::snrFloorDb;
using kivra::Spoil;

constexpr int kRx = 9;
// Ten seconds in microseconds. The start lies well after zero because some cases place events
// before it, such as a state change at 1 us or an own frame at kT0 - 50000, and the times are
// unsigned, so a start near zero would wrap.
constexpr uint64_t kT0 = 10000000;

struct Tx {
    int node;
    double start_symbols;  // after the first frame's start
    double power_dbm;      // at the receiver
    size_t len = 20;
};

struct Fate {
    Outcome outcome;
    Spoil spoil;  // what the receiving chip is told
};

// The margin is 6 dB on energy, and interferers add up. Two at 9.1 dB down sum to 9.1 - 3.01 =
// 6.09 dB down and the wanted frame lives; two at 8.9 dB down sum to 5.89 and it collides. The
// fates stand in the order of the transmitters, so both lists of a case must have the same length.
TEST(LoraMedium, CaptureLockAndOneDemodulatorPerReceiver) {
    const Fate ok{Outcome::kOk, Spoil::kNone};
    const Fate collided{Outcome::kCollision, Spoil::kPayload};  // locked, then damaged
    const Fate collided_unlocked{Outcome::kCollision, Spoil::kSilent};
    // These two differ only in the moment the stronger frame came: 13 symbols in, the weaker one
    // has not locked and is lost silently; 20 symbols in, its chip is already receiving and ends
    // with a damaged payload.
    const Fate captured_away{Outcome::kCaptureLost, Spoil::kSilent};
    const Fate overpowered{Outcome::kCaptureLost, Spoil::kPayload};
    const struct {
        const char *name;
        std::vector<Tx> txs;
        std::vector<Fate> fates;
    } cases[] = {
        {"alone", {{1, 0, -90}}, {ok}},
        {"6.1 dB above the interferer wins", {{1, 0, -90}, {2, 0, -96.1}}, {ok, captured_away}},
        {"5.9 dB above the interferer loses",
         {{1, 0, -90}, {2, 0, -95.9}},
         {collided, collided_unlocked}},
        {"equal frames at once", {{1, 0, -90}, {2, 0, -90}}, {collided, collided}},
        {"two interferers 9.1 dB down stay under the margin together",
         {{1, 0, -90}, {2, 0, -99.1}, {3, 0, -99.1}},
         {ok, captured_away, captured_away}},
        {"two interferers 8.9 dB down exceed it together",
         {{1, 0, -90}, {2, 0, -98.9}, {3, 0, -98.9}},
         {collided, captured_away, captured_away}},
        {"a stronger frame after the lock, overlapping briefly, is captured",
         {{1, 0, -90, 100}, {2, 140, -87}},
         {ok, captured_away}},
        {"a frame whose preamble outlasts the locked frame is received after it",
         {{1, 0, -90}, {2, 55, -87}},
         {ok, ok}},
        {"a stronger frame overlapping the lock wins",
         {{1, 0, -90}, {2, 13, -82}},
         {captured_away, ok}},
        {"the same frame after the lock destroys it and is lost too",
         {{1, 0, -90}, {2, 20, -82}},
         {overpowered, captured_away}},
        {"a weaker frame overlapping the lock does not take it",
         {{1, 0, -90}, {2, 13, -99}},
         {ok, captured_away}},
        {"frames one after the other", {{1, 0, -90}, {2, 60, -90}}, {ok, ok}},
    };
    for (const auto &c : cases) {
        MediumBench b;
        b.listen(kRx);
        const kivra::AirConfig cfg = profile();
        const uint64_t sym = symbolUs(cfg);
        std::vector<Transmission> frames;
        for (const Tx &t : c.txs) {
            b.links->set(t.node, kRx, t.power_dbm);
            b.listen(t.node);
            frames.push_back(frame(uint64_t(t.node), t.node,
                                   kT0 + uint64_t(std::llround(t.start_symbols * double(sym))), cfg,
                                   t.len));
        }
        for (const Transmission &f : frames) b.send(f);
        b.finish();
        for (size_t i = 0; i < frames.size(); ++i) {
            const Reception *r = b.sink.reception(frames[i].id, kRx);
            ASSERT_NE(r, nullptr) << c.name;
            EXPECT_EQ(outcomeName(r->outcome), std::string(outcomeName(c.fates[i].outcome)))
                << c.name << ", frame " << i;
            EXPECT_EQ(r->spoil, c.fates[i].spoil) << c.name << ", frame " << i;
            EXPECT_TRUE(r->verdict_due || r->spoil == Spoil::kSilent) << c.name;
        }
        // Every chip that waits got its verdict, the same as the full decision says.
        size_t due = 0;
        for (const Decision &d : b.sink.decisions) {
            for (const Reception &r : d.receptions) {
                if (!r.verdict_due) continue;
                ++due;
                // The search catches a missing or differing verdict, and the count after the loops
                // catches a surplus one, such as a verdict for a chip that does not wait.
                bool found = false;
                for (const auto &[id, v] : b.sink.verdicts)
                    found |= id == d.tx.id && v.rx_node == r.rx_node && v.spoil == r.spoil;
                EXPECT_TRUE(found) << c.name;
            }
        }
        EXPECT_EQ(b.sink.verdicts.size(), due) << c.name;
    }
}

// The winner of a lock contest is told at once, so that its chip can drop the loser and lock
// on the stronger preamble; the loser's chip learns before its own lock completes.
TEST(LoraMedium, ATakenLockIsReportedWhileTheFrameIsOnAir) {
    MediumBench b;
    b.listen(kRx);
    const kivra::AirConfig cfg = profile();
    const uint64_t sym = symbolUs(cfg);
    b.links->set(1, kRx, -90);
    b.links->set(2, kRx, -80);
    const Transmission weak = frame(1, 1, kT0, cfg);
    // 10 dB above node 1, well over the 6 dB margin. The strong frame begins 14 symbols in, when
    // the weak one has not yet locked, so it takes the receiver over instead of destroying a
    // reception.
    const Transmission strong = frame(2, 2, kT0 + 14 * sym, cfg);
    b.send(weak);
    EXPECT_TRUE(b.sink.arrival(1, kRx)->decodable);
    EXPECT_TRUE(b.sink.spoils.empty());
    b.send(strong);
    // Checked before finish(), because the report must come with the strong frame's arrival and
    // not with the decision at the end.
    EXPECT_TRUE(b.sink.spoiled(1, kRx, Spoil::kSilent));
    EXPECT_TRUE(b.sink.arrival(2, kRx)->decodable);
    // A weaker frame arriving while a stronger one holds its lock window is never decodable.
    b.links->set(3, kRx, -95);
    b.send(frame(3, 3, kT0 + 15 * sym, cfg));
    EXPECT_FALSE(b.sink.arrival(3, kRx)->decodable);
    b.finish();
    EXPECT_EQ(b.outcome(2, kRx), Outcome::kOk);
    EXPECT_EQ(b.outcome(1, kRx), Outcome::kCaptureLost);
    EXPECT_EQ(b.outcome(3, kRx), Outcome::kCaptureLost);
}

// Imperfect orthogonality: the wanted frame survives an interferer of another spreading factor
// while their energy ratio over the overlap stays at or above the matrix entry.
TEST(LoraMedium, OtherSpreadingFactorsFollowTheIsolationMatrix) {
    // The SF pairs run through both matrices, 0.1 dB to either side of the entry. A negative entry
    // means the interferer may be the stronger one: SF8 holds against an SF12 signal up to 22 dB
    // above it. The 9 against 9 pair is the same-SF case, and its 6 and 1 dB are the values passed
    // as capture_threshold_db.
    const struct {
        uint8_t wanted_sf, interferer_sf;
        double goursaud_db, croce_db;
    } pairs[] = {
        {8, 12, -22, -13}, {12, 7, -36, -25}, {7, 9, -18, -9}, {10, 8, -30, -18}, {9, 9, 6, 1},
    };
    for (const auto &p : pairs) {
        for (const auto isolation :
             {LoraInterference::Isolation::kGoursaud, LoraInterference::Isolation::kCroce}) {
            const bool croce = isolation == LoraInterference::Isolation::kCroce;
            const double threshold = croce ? p.croce_db : p.goursaud_db;
            for (const double margin : {0.1, -0.1}) {
                LoraInterference::Options o;
                o.isolation = isolation;
                o.capture_threshold_db = croce ? 1.0 : 6.0;
                MediumBench b(o);
                const kivra::AirConfig wanted_cfg = profile(p.wanted_sf);
                const kivra::AirConfig other_cfg = profile(p.interferer_sf);
                b.listen(kRx, wanted_cfg);
                const Transmission w = frame(1, 1, kT0, wanted_cfg, 30);
                // The interferer starts after the wanted frame's lock, so only energy counts.
                const uint64_t i_start = w.lock_us + 1000;
                const Transmission i = frame(2, 2, i_start, other_cfg, 60);
                // Whichever frame ends first closes the overlap. A 60-byte SF7 interferer is gone
                // long before a 30-byte SF12 frame ends, while a 60-byte SF12 one outlasts an SF8
                // frame, so neither end can be assumed.
                const uint64_t overlap = std::min(w.end_us, i.end_us) - i_start;
                // With threshold -22 and margin 0.1, an interferer covering the whole frame would
                // need -80 + 22 - 0.1 = -58.1 dBm. If it covers only half, 10 log10(0.5) gives
                // -3.01 dB and it is raised to -55.09 dBm, which puts the same energy into the
                // wanted frame.
                const double w_dbm = -80;
                // SIR = P_w - P_i - 10 log10(overlap / T_w) = threshold + margin
                const double i_dbm = w_dbm - threshold - margin -
                                     10 * std::log10(double(overlap) / double(w.end_us - kT0));
                b.links->set(1, kRx, w_dbm);
                b.links->set(2, kRx, i_dbm);
                b.send(w);
                b.send(i);
                b.finish();
                const Outcome expected = margin > 0 ? Outcome::kOk : Outcome::kCollision;
                const Outcome got = b.outcome(1, kRx);
                EXPECT_TRUE(got == expected || (margin < 0 && got == Outcome::kCaptureLost))
                    << "SF" << int(p.wanted_sf) << " against SF" << int(p.interferer_sf)
                    << (croce ? " (Croce)" : " (Goursaud)") << " margin " << margin << ": "
                    << outcomeName(got);
            }
        }
    }
}

// The weakest usable signal is the noise floor plus the SF's SNR floor: for SF7 at 62.5 kHz,
// -120.04 - 7.5 = -127.54 dBm. A link 0.01 dB above it delivers the frame and one 0.01 dB below it
// does not, with no other transmitter to interfere.
TEST(LoraMedium, SnrFloorOfEachSpreadingFactor) {
    for (uint8_t sf = 5; sf <= 12; ++sf) {
        const kivra::AirConfig cfg = profile(sf);
        const double sensitivity_dbm = noiseFloorDbm(62500, 6.0) + snrFloorDb(sf);
        for (const double margin : {0.01, -0.01}) {
            MediumBench b;
            b.listen(kRx, cfg);
            b.links->set(1, kRx, sensitivity_dbm + margin);
            b.send(frame(1, 1, kT0, cfg, 10));
            b.finish();
            const Outcome want = margin > 0 ? Outcome::kOk : Outcome::kBelowSensitivity;
            EXPECT_EQ(b.outcome(1, kRx), want) << "SF" << int(sf) << " margin " << margin;
            EXPECT_EQ(b.sink.arrival(1, kRx)->decodable, margin > 0) << "SF" << int(sf);
            // Below the floor the energy still reaches the chip, for its RSSI and CAD.
            EXPECT_NE(b.sink.arrival(1, kRx), nullptr);
        }
    }
    // The SNR floor falls by 2.5 dB per SF: from -7.5 at SF7, five steps lead to -20 at SF12, and
    // two steps the other way to -2.5 at SF5.
    EXPECT_DOUBLE_EQ(snrFloorDb(7), -7.5);
    EXPECT_DOUBLE_EQ(snrFloorDb(12), -20.0);
    EXPECT_DOUBLE_EQ(snrFloorDb(6), -5.0);
    EXPECT_DOUBLE_EQ(snrFloorDb(5), -2.5);
    // Thermal noise of -174 dBm/Hz plus 10 log10(62500) = 47.96 dB plus the 6 dB noise figure
    // gives -120.04 dBm. Twice the bandwidth lets in twice the noise, hence the 3.01 dB step to
    // the next line.
    EXPECT_NEAR(noiseFloorDbm(62500, 6.0), -120.04, 0.01);
    EXPECT_NEAR(noiseFloorDbm(125000, 6.0), -117.03, 0.01);
}

// Each case starts from a receiver that would get the frame and makes at most one change, so the
// outcome can be put down to that change. Settings that were wrong from the start give
// kWrongChannel; settings lost halfway give kNotListening, even if the chip is still receiving on
// another SF.
TEST(LoraMedium, TheReceiverMustListenWithTheFramesSettingsThroughout) {
    const kivra::AirConfig cfg = profile();
    // Started at 0, so its end is its duration.
    const uint64_t airtime = frame(1, 1, 0, cfg).end_us;
    const struct {
        const char *name;
        void (*setup)(MediumBench &, const kivra::AirConfig &, uint64_t airtime);
        Outcome outcome;
        // Kept apart from the outcome: a chip with the wrong SF, sync word, bandwidth or IQ, or
        // one in standby, still gets the arrival, and of these cases only the other frequency
        // hides it.
        bool energy_reaches_it;
    } cases[] = {
        {"listening", [](MediumBench &, const kivra::AirConfig &, uint64_t) {}, Outcome::kOk, true},
        {"other bandwidth",
         [](MediumBench &b, const kivra::AirConfig &c, uint64_t) {
             kivra::AirConfig o = c;
             o.bw_code = 0x04;
             b.listen(kRx, o);
         },
         Outcome::kWrongChannel, true},
        {"other sync word",
         [](MediumBench &b, const kivra::AirConfig &c, uint64_t) {
             kivra::AirConfig o = c;
             o.sync_word = 0x3444;
             b.listen(kRx, o);
         },
         Outcome::kWrongChannel, true},
        {"other spreading factor",
         [](MediumBench &b, const kivra::AirConfig &, uint64_t) { b.listen(kRx, profile(9)); },
         Outcome::kWrongChannel, true},
        {"other channel",
         [](MediumBench &b, const kivra::AirConfig &c, uint64_t) {
             kivra::AirConfig o = c;
             o.freq_hz += 300000;
             b.listen(kRx, o);
         },
         Outcome::kWrongChannel, false},
        {"inverted IQ",
         [](MediumBench &b, const kivra::AirConfig &c, uint64_t) {
             kivra::AirConfig o = c;
             o.iq_inverted = true;
             b.listen(kRx, o);
         },
         Outcome::kWrongChannel, true},
        {"in standby",
         [](MediumBench &b, const kivra::AirConfig &c, uint64_t) {
             b.state(kRx, kivra::AirMode::kIdle, c, 1);
         },
         Outcome::kNotListening, true},
        {"leaves receive mode in the middle",
         [](MediumBench &b, const kivra::AirConfig &c, uint64_t air) {
             b.state(kRx, kivra::AirMode::kIdle, c, kT0 + air / 2);
         },
         Outcome::kNotListening, true},
        {"retunes to another SF in the middle",
         [](MediumBench &b, const kivra::AirConfig &, uint64_t air) {
             // Unlike the case that sits on SF9 from the start, this receiver matched when the
             // frame began and lost it by retuning, which counts as not listening.
             b.listen(kRx, profile(10), kT0 + air / 2);
         },
         Outcome::kNotListening, true},
        {"transmits in the middle",
         [](MediumBench &b, const kivra::AirConfig &c, uint64_t air) {
             b.send(frame(99, kRx, kT0 + air / 2, c, 4));
         },
         Outcome::kHalfDuplex, true},
        {"was transmitting when it began",
         [](MediumBench &b, const kivra::AirConfig &c, uint64_t) {
             // The receiver's own frame begins 50 ms ahead, and the case relies on its 4 bytes
             // taking longer than that, so that it is still sending at kT0.
             b.send(frame(99, kRx, kT0 - 50000, c, 4));
         },
         Outcome::kHalfDuplex, true},
    };
    for (const auto &c : cases) {
        MediumBench b;
        b.listen(kRx, cfg);
        b.links->set(1, kRx, -90);
        // Changes before the frame are applied first; those during it after it started.
        MediumBench *bench = &b;
        const Transmission t = frame(1, 1, kT0, cfg);
        // The case's name decides the order here: a name containing "middle" has its setup run
        // after the frame was sent, the others before. Renaming a case can therefore change what
        // it tests.
        const bool during = std::string(c.name).find("middle") != std::string::npos;
        if (!during) c.setup(*bench, cfg, airtime);
        b.send(t);
        if (during) c.setup(*bench, cfg, airtime);
        b.finish();
        EXPECT_EQ(outcomeName(b.outcome(1, kRx)), std::string(outcomeName(c.outcome))) << c.name;
        EXPECT_EQ(b.sink.arrival(1, kRx) != nullptr, c.energy_reaches_it) << c.name;
        const Reception *r = b.sink.reception(1, kRx);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->spoil == Spoil::kNone, c.outcome == Outcome::kOk) << c.name;
    }
}

// A radio that entered receive mode just before a frame began, reported only after the frame
// was, still hears it: the medium goes by the radio's own time of the change.
// A receiver may enter receive mode during the early preamble and still lock, as its chip does:
// it must listen by the last five preamble symbols.
TEST(LoraMedium, AStateReportThatArrivesLateCountsFromItsOwnTime) {
    const kivra::AirConfig cfg = profile();
    const uint64_t sym = symbolUs(cfg);
    const struct {
        const char *name;
        // The limit is 11 symbols into the 16-symbol preamble. The cases straddle it: 10.5 symbols
        // in is early enough, 12 symbols in leaves four of the five needed and the frame is
        // missed.
        uint64_t entered_rx;
        Outcome outcome;
    } cases[] = {
        {"before the frame", kT0 - 1000, Outcome::kOk},
        {"in the early preamble", kT0 + 2 * sym, Outcome::kOk},
        {"at the last five preamble symbols", kT0 + (16 - 5) * sym - sym / 2, Outcome::kOk},
        {"within the last five preamble symbols", kT0 + (16 - 5) * sym + sym,
         Outcome::kNotListening},
        {"after the preamble", kT0 + 17 * sym, Outcome::kNotListening},
    };
    for (const auto &c : cases) {
        MediumBench b;
        b.state(kRx, kivra::AirMode::kIdle, cfg, 0);
        b.links->set(1, kRx, -90);
        const Transmission t = frame(1, 1, kT0, cfg);
        b.send(t);                                       // reported at kT0 + 80 us
        EXPECT_TRUE(b.sink.arrival(1, kRx)->decodable);  // the chip knows whether it listens
        // Handed over after the frame's own report but stamped with entered_rx. In the first case
        // that stamp lies 1 ms before the frame, so the medium has to apply the change to a time
        // it has already passed.
        b.medium->radioChanged(kRx, RadioState{kivra::AirMode::kRx, cfg, 22}, c.entered_rx);
        b.finish();
        EXPECT_EQ(b.outcome(1, kRx), c.outcome) << c.name;
    }
}

// A frame cut inside its header ends in HeaderErr at its receiver, which listens on from the
// header's end: the next frame, starting after the cut, is received.
TEST(LoraMedium, AFrameCutInItsHeaderFreesTheReceiverForTheNext) {
    const kivra::AirConfig cfg = profile();
    const uint64_t sym = symbolUs(cfg);
    MediumBench b;
    b.listen(kRx);
    b.links->set(1, kRx, -90);
    b.links->set(2, kRx, -90);
    b.send(frame(1, 1, kT0, cfg));
    // Uncut, frame 1 would still be on air at 30 symbols and, at equal power, would stand in the
    // way of frame 2. The cut at 23 symbols ends its claim seven symbols before frame 2 starts.
    const uint64_t cut = kT0 + 23 * sym;
    b.medium->transmissionAborted(1, cut, cut + 100, b.sink);
    b.send(frame(2, 2, kT0 + 30 * sym, cfg));
    b.finish();
    EXPECT_EQ(b.outcome(1, kRx), Outcome::kAborted);
    EXPECT_EQ(b.outcome(2, kRx), Outcome::kOk);
}

TEST(LoraMedium, AnAbortedFrameIsCutEverywhereAndNeverReceived) {
    const kivra::AirConfig cfg = profile();
    const struct {
        const char *name;
        // With 16 preamble symbols, 4.25 for the sync word and start delimiter, and 8 for the
        // header, the header runs from 20.25 to 28.25 symbols. So 8 falls in the preamble, 23 in
        // the header and 40 in the payload.
        double cut_symbols;
        Spoil spoil;
    } cases[] = {
        {"in the preamble", 8, Spoil::kSilent},
        {"in the header", 23, Spoil::kHeader},
        {"in the payload", 40, Spoil::kPayload},
    };
    for (const auto &c : cases) {
        MediumBench b;
        b.listen(kRx);
        b.listen(8);
        b.links->set(1, kRx, -90);
        b.links->set(1, 8, -100);
        const Transmission t = frame(1, 1, kT0, cfg);
        b.send(t);
        const uint64_t cut = kT0 + uint64_t(c.cut_symbols * double(symbolUs(cfg)));
        b.medium->transmissionAborted(1, cut, cut + 100, b.sink);
        // One report for each listener, kRx at -90 dBm and node 8 at -100 dBm; both meet the same
        // cut, so spoil and time agree.
        ASSERT_EQ(b.sink.spoils.size(), 2u) << c.name;
        for (const auto &[rx, id, s, at] : b.sink.spoils) {
            EXPECT_EQ(s, c.spoil) << c.name;
            EXPECT_EQ(at, std::optional<uint64_t>(cut)) << c.name;
        }
        // A frame is decided 300 us after its end, and the cut moves that end: the deadline
        // follows from it and no longer from the planned airtime.
        EXPECT_EQ(b.medium->nextDeadlineUs(), std::optional<uint64_t>(cut + 300)) << c.name;
        b.finish();
        EXPECT_EQ(b.outcome(1, kRx), Outcome::kAborted) << c.name;
        EXPECT_EQ(b.sink.reception(1, kRx)->spoil, c.spoil) << c.name;
        EXPECT_EQ(b.sink.decisions[0].tx.end_us, cut) << c.name;
    }
}

// Decisions depend on the frames' own times only: reports that arrive in another order give
// the same decisions, in the same order, with the same figures.
TEST(LoraMedium, DecisionsDoNotDependOnTheOrderOfReports) {
    const kivra::AirConfig cfg = profile();
    const uint64_t sym = symbolUs(cfg);
    std::vector<Transmission> frames{frame(1, 1, kT0, cfg, 30), frame(2, 2, kT0 + 2, cfg, 10),
                                     frame(3, 3, kT0 + 40 * sym, cfg, 20)};
    std::vector<std::vector<Decision>> runs;
    for (const bool swapped : {false, true}) {
        MediumBench b;
        for (int n : {1, 2, 3, kRx}) b.listen(n);
        b.links->set(1, kRx, -90);
        b.links->set(2, kRx, -97);
        b.links->set(3, kRx, -101);
        b.links->set(1, 3, -110);
        b.links->set(2, 3, -105);
        b.links->set(3, 1, -95);
        std::vector<Transmission> order = frames;
        if (swapped) std::swap(order[0], order[1]);
        for (const Transmission &t : order) {
            // Swapped, frame 2 is reported first, at kT0 + 252, and frame 1 after it, at kT0 +
            // 250. Even 250 us of delay stays within the 300 us between a frame's end and its
            // decision.
            b.medium->transmissionStarted(t, t.start_us + (swapped ? 250 : 30), b.sink);
        }
        b.medium->advance(frames[1].end_us + 300, b.sink);  // decided in batches
        b.finish();
        runs.push_back(b.sink.decisions);
    }
    ASSERT_EQ(runs[0].size(), 3u);
    ASSERT_EQ(runs[1].size(), runs[0].size());
    for (size_t i = 0; i < runs[0].size(); ++i) {
        EXPECT_EQ(runs[0][i].tx.id, runs[1][i].tx.id);
        ASSERT_EQ(runs[0][i].receptions.size(), runs[1][i].receptions.size());
        for (size_t k = 0; k < runs[0][i].receptions.size(); ++k) {
            const Reception &a = runs[0][i].receptions[k], &c = runs[1][i].receptions[k];
            EXPECT_EQ(a.rx_node, c.rx_node);
            EXPECT_EQ(a.outcome, c.outcome);
            // NaN never equals itself, so two missing figures need their own test. The equality is
            // exact: energies summed in the order of the reports could differ in the last bit, and
            // this would show it.
            EXPECT_TRUE((std::isnan(a.sinr_db) && std::isnan(c.sinr_db)) || a.sinr_db == c.sinr_db)
                << a.sinr_db << " and " << c.sinr_db;  // bit for bit
        }
    }
    EXPECT_EQ(runs[0][0].tx.id, 2u);  // the shortest frame ends first
}

TEST(LoraMedium, CountsPerNode) {
    MediumBench b;
    const kivra::AirConfig cfg = profile();
    for (int n : {1, 2, kRx}) b.listen(n);
    b.links->set(1, kRx, -90);
    b.links->set(2, kRx, -90);
    b.links->set(1, 2, -140);  // below its floor
    const Transmission a = frame(1, 1, kT0, cfg);
    // With T as the airtime this is kT0 + 2T, which leaves one whole airtime of silence between
    // the frames. They cannot overlap, and the busy time must come out as 2T, not the 3T from
    // first start to last end.
    const Transmission c = frame(2, 2, kT0 + 2 * a.end_us - 2 * kT0, cfg);
    b.send(a);
    b.send(c);
    b.finish();
    const std::vector<NodeCounters> counters = b.medium->counters(kT0 + 10 * (a.end_us - kT0));
    ASSERT_EQ(counters.size(), 3u);
    const NodeCounters &one = counters[0], &two = counters[1], &rx = counters[2];
    EXPECT_EQ(one.node, 1);
    EXPECT_EQ(one.sent, 1u);
    EXPECT_EQ(one.airtime_us, a.end_us - a.start_us);
    EXPECT_EQ(two.outcomes[size_t(Outcome::kBelowSensitivity)], 1u);
    EXPECT_EQ(rx.received(), 2u);
    EXPECT_EQ(rx.lost(), 0u);
    EXPECT_EQ(rx.busy_us, 2 * (a.end_us - a.start_us));
    EXPECT_GT(rx.utilisation(), 0.0);
    EXPECT_LT(rx.utilisation(), 1.0);
}

TEST(LoraMedium, ForgetsAStationThatLeft) {
    MediumBench b;
    b.listen(kRx);
    b.links->set(1, kRx, -90);
    // The link stays set, so only the departure can explain the empty result. The frame itself is
    // still decided, just with no receptions.
    b.medium->stationLeft(kRx, 10);
    b.send(frame(1, 1, kT0, profile()));
    b.finish();
    EXPECT_TRUE(b.sink.arrivals.empty());
    ASSERT_EQ(b.sink.decisions.size(), 1u);
    EXPECT_TRUE(b.sink.decisions[0].receptions.empty());
}

}  // namespace
