// The chip's receiver on its own: the lock decision at the end of each preamble, the header and
// frame-end timing, the medium's late notices (spoiled, cut, verdict), RSSI and CAD.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "kivra/Sx1262Receiver.h"
#include "kivra/air/TimeOnAir.h"

namespace {

using namespace kivra;
using Event = Sx1262Receiver::Event;
using Stage = Sx1262Receiver::Stage;

constexpr uint32_t kFreqHz = 869525000;
constexpr uint8_t kBw62k5 = 0x03;
constexpr uint8_t kBw125k = 0x04;
// Starting one second into the clock leaves room for moments before it: the duty-cycle test asks
// about kT0 - 500, which would wrap around in an unsigned time if kT0 were 0.
constexpr uint64_t kT0 = 1000000;

// Frequency, bandwidth and spreading factor here must stay equal to those makeSignal() writes into
// a signal. The tests rely on the two matching by default and then change one side to get a
// refusal.
Sx1262Receiver::Tuning rxTuning() {
    Sx1262Receiver::Tuning t;
    t.freq_hz = kFreqHz;
    t.bw_code = kBw62k5;
    t.sf = 8;
    t.lora = true;
    t.rx_mode = true;
    return t;
}

// Builds a decodable signal well above the noise floor, on the receiver's own channel. With SF8 at
// 62.5 kHz a symbol lasts 256 / 62500 s = 4096 µs, so the 16 preamble symbols take 65536 µs.
Signal makeSignal(uint64_t id, uint64_t start_us, size_t payload_len = 20) {
    Signal s;
    s.id = id;
    s.start_us = start_us;
    s.rssi_dbm = -80;
    s.snr_db = 8;
    s.decodable = true;
    s.cfg.freq_hz = kFreqHz;
    s.cfg.bw_code = kBw62k5;
    s.cfg.sf = 8;
    s.cfg.preamble_symbols = 16;
    s.payload.assign(payload_len, 0x5A);
    // The end is computed once, from the configuration and payload length as they are at this
    // point. A test that changes cfg afterwards keeps this end_us unless it sets its own, as the
    // CAD test does.
    s.end_us = start_us + loraTimeOnAirUs(LoraFrameParams{s.cfg.sf, s.cfg.bw_code, s.cfg.cr,
                                                          s.cfg.ldro, s.cfg.preamble_symbols,
                                                          s.cfg.implicit_header, s.cfg.crc_on},
                                          unsigned(payload_len));
    return s;
}

// The fields are filled by position, so their order here has to follow the declaration of
// LoraFrameParams.
LoraFrameParams paramsOf(const Signal &s) {
    return LoraFrameParams{s.cfg.sf,    s.cfg.bw_code,          s.cfg.cr,
                           s.cfg.ldro,  s.cfg.preamble_symbols, s.cfg.implicit_header,
                           s.cfg.crc_on};
}

// The moment at which the lock decision falls due. Tests run the bench exactly to it, and as
// runUntil() includes its end point, the decision has then been made.
uint64_t lockUs(const Signal &s) {
    return s.start_us + loraPreambleUs(paramsOf(s));
}
// The moment of the header decision, by the signal's own configuration and not by the receiver's
// tuning.
uint64_t headerUs(const Signal &s) {
    return s.start_us + loraHeaderEndUs(paramsOf(s));
}
// The last moment a receiver may start listening and still lock: 5 preamble symbols before
// the end of the preamble.
uint64_t latestListenUs(const Signal &s) {
    // For makeSignal()'s preamble this is (16 - 5) * 4096 = 45056 µs after the start. It takes a
    // preamble of at least 5 symbols; a shorter one would give a moment before the start.
    return s.start_us + (s.cfg.preamble_symbols - 5) * loraSymbolUs(s.cfg.sf, s.cfg.bw_code);
}

// A receiver on a clock the test moves, recording every event with its moment.
struct Bench {
    // Declared before rx because members are initialised in declaration order and rx is
    // constructed from it. The receiver counts into this object, which is how the tests can read
    // the results here.
    ChipCounters counters;
    Sx1262Receiver rx{counters};
    // Handed to the receiver with each fire() instead of being stored in it, so a test can change
    // it at any point before the decision it should affect.
    Sx1262Receiver::Tuning tuning = rxTuning();
    uint64_t now = kT0;
    std::vector<std::pair<uint64_t, Event>> events;

    // Plays every decision due up to and including t, in deadline order, then moves the clock to
    // t. The deadline is asked for again after each fire() because one decision can create the
    // next: a lock brings a header time, a header an end.
    void runUntil(uint64_t t) {
        for (std::optional<uint64_t> d = rx.nextDeadlineUs(); d && *d <= t;
             d = rx.nextDeadlineUs()) {
            // A deadline may already lie behind the clock, for instance when a signal is added
            // late. The clock then stays where it is, while the event is still recorded under its
            // deadline.
            now = std::max(now, *d);
            const Event e = rx.fire(*d, now, tuning);
            // Each fire() has to use up the deadline it was given, otherwise nextDeadlineUs()
            // would return the same one again and the loop would not finish.
            EXPECT_NE(e, Event::kNotDue);
            if (e != Event::kNone) events.emplace_back(*d, e);
        }
        now = std::max(now, t);
        // Pruning comes after the clock has moved, so ended signals are judged by their age at t
        // and not at the last deadline.
        rx.prune(now);
    }
    std::vector<Event> kinds() const {
        std::vector<Event> v;
        for (const auto &[t, e] : events) v.push_back(e);
        return v;
    }
};

// Each case puts one signal before a fresh receiver, runs exactly to the end of its preamble and
// checks three things together: the counter, the stage and the recorded event.
TEST(Sx1262Receiver, LockDecisionAtTheEndOfThePreamble) {
    using Field = uint64_t ChipCounters::*;
    const Signal base = makeSignal(1, kT0 + 10000);
    const struct {
        const char *name;
        int listen_from;  // -1: never; else µs after kT0
        bool rx_mode, lora, decodable, spoil_silent_first;
        std::optional<std::pair<uint64_t, uint64_t>> duty;  // rx_us, sleep_us
        // Null where no counter is checked: the undecodable signal is only required not to lock.
        Field counted;
        bool locks;
    } cases[] = {
        {"listening before the start", 0, true, true, true, false, {}, &ChipCounters::locks, true},
        {"listening from the latest lockable symbol",
         int(latestListenUs(base) - kT0),
         true,
         true,
         true,
         false,
         {},
         &ChipCounters::locks,
         true},
        {"listening from one µs later",
         int(latestListenUs(base) - kT0 + 1),
         true,
         true,
         true,
         false,
         {},
         &ChipCounters::lock_refused_late,
         false},
        {"never armed", -1, true, true, true, false, {}, &ChipCounters::lock_refused_not_rx, false},
        {"armed but in CAD",
         0,
         false,
         true,
         true,
         false,
         {},
         &ChipCounters::lock_refused_not_rx,
         false},
        {"not LoRa", 0, true, false, true, false, {}, &ChipCounters::lock_refused_other, false},
        {"spoiled silently before the lock",
         0,
         true,
         true,
         true,
         true,
         {},
         &ChipCounters::lock_refused_spoiled,
         false},
        {"undecodable", 0, true, true, false, false, {}, nullptr, false},
        // The duty cycle listens 1 ms in every 100: asleep through the whole lock window.
        {"duty cycle asleep throughout", 0, true, true, true, false,
         std::pair<uint64_t, uint64_t>{1000, 99000}, &ChipCounters::lock_refused_late, false},
        // Listening 12 ms in every 13: awake at the start of the preamble.
        {"duty cycle awake at the start", 0, true, true, true, false,
         std::pair<uint64_t, uint64_t>{12000, 1000}, &ChipCounters::locks, true},
    };
    for (const auto &c : cases) {
        Bench b;
        b.tuning.rx_mode = c.rx_mode;
        b.tuning.lora = c.lora;
        if (c.duty) b.rx.setDutyCycle(c.duty->first, c.duty->second);
        Signal s = base;
        s.decodable = c.decodable;
        if (c.listen_from >= 0) {
            // No signal has been added yet, so this only moves the clock. For the latest lockable
            // case it goes to 10000 + 45056 = 55056 µs after kT0, and for the case after it to
            // 55057.
            b.runUntil(kT0 + uint64_t(c.listen_from));
            b.rx.listen(b.now);
        }
        // In the late cases the signal is added after its start, but before its lock time. What
        // decides is when listening began relative to the preamble, not when the signal was
        // announced.
        b.rx.add(s);
        if (c.spoil_silent_first) b.rx.spoil(s.id, Spoil::kSilent);
        b.runUntil(lockUs(s));
        if (c.counted != nullptr) {
            EXPECT_EQ(b.counters.*c.counted, 1u) << c.name;
        }
        EXPECT_EQ(b.rx.stage() == Stage::kAwaitHeader, c.locks) << c.name;
        // With a single signal on air, a lock can only be the first event recorded.
        const bool locked_event = !b.events.empty() && b.events[0].second == Event::kLocked;
        EXPECT_EQ(locked_event, c.locks) << c.name;
        if (c.locks && locked_event) {
            EXPECT_EQ(b.events[0].first, lockUs(s)) << c.name;
        }
    }
}

TEST(Sx1262Receiver, ASecondPreambleDuringAReceptionIsRefusedAsBusy) {
    Bench b;
    b.rx.listen(b.now);
    const Signal first = makeSignal(1, kT0 + 1000, 60);
    // The second preamble starts once the first header is over, so its lock time falls while the
    // receiver is waiting for the end of the first frame. The 60-byte payload keeps that frame on
    // air long enough.
    const Signal second = makeSignal(2, headerUs(first) + 1000);
    b.rx.add(first);
    b.rx.add(second);
    b.runUntil(lockUs(second));
    EXPECT_EQ(b.counters.locks, 1u);
    EXPECT_EQ(b.counters.lock_refused_busy, 1u);
    // The refusal must leave the reception in progress untouched: the locked signal is still the
    // first one.
    EXPECT_EQ(b.rx.lockedId(), 1u);
}

// From the lock to the end: which events come, and when.
TEST(Sx1262Receiver, AFrameEndsAsItsFateSays) {
    // A silent loss shows no event after the lock: fire() returns kNone when it gives the frame
    // up, so the drop appears only in the counter. A damaged payload still gives the same events
    // as an intact frame.
    const struct {
        const char *name;
        Spoil spoil;           // set before the header time
        bool implicit_header;  // the chip's setting
        bool verdict_follows;
        std::vector<Event> events;
        uint64_t ChipCounters::*counted;
    } cases[] = {
        {"intact, explicit header",
         Spoil::kNone,
         false,
         false,
         {Event::kLocked, Event::kHeaderValid, Event::kFrameEnd},
         nullptr},
        {"intact, implicit header",
         Spoil::kNone,
         true,
         false,
         {Event::kLocked, Event::kHeaderImplicit, Event::kFrameEnd},
         nullptr},
        {"damaged header",
         Spoil::kHeader,
         false,
         false,
         {Event::kLocked, Event::kHeaderError},
         &ChipCounters::header_errors},
        // Without a header to check, a damaged one goes unnoticed until the CRC.
        {"damaged header, implicit",
         Spoil::kHeader,
         true,
         false,
         {Event::kLocked, Event::kHeaderImplicit, Event::kFrameEnd},
         nullptr},
        {"damaged payload",
         Spoil::kPayload,
         false,
         false,
         {Event::kLocked, Event::kHeaderValid, Event::kFrameEnd},
         nullptr},
        {"lost silently after the lock",
         Spoil::kSilent,
         false,
         false,
         {Event::kLocked},
         &ChipCounters::dropped_silent},
        {"verdict never comes",
         Spoil::kNone,
         false,
         true,
         {Event::kLocked, Event::kHeaderValid, Event::kVerdictLate},
         &ChipCounters::dropped_verdict_late},
    };
    for (const auto &c : cases) {
        Bench b;
        // Only the receiver's setting changes. The signal keeps its own configuration, so
        // headerUs(s) gives the expected moment in both modes.
        b.tuning.implicit_header = c.implicit_header;
        b.rx.listen(b.now);
        Signal s = makeSignal(7, kT0 + 1000);
        s.verdict_follows = c.verdict_follows;
        b.rx.add(s);
        b.runUntil(lockUs(s));
        // Applied after the lock and before the header time, so the lock succeeds in every case
        // and the damage first matters at a later decision.
        if (c.spoil != Spoil::kNone) b.rx.spoil(s.id, c.spoil);
        // Runs past the 100 ms wait for a verdict, so that even the case where none arrives has
        // finished and the stage is back to kNone.
        b.runUntil(s.end_us + 200000);
        EXPECT_EQ(b.kinds(), c.events) << c.name;
        EXPECT_EQ(b.rx.stage(), Stage::kNone) << c.name;
        if (c.counted != nullptr) {
            EXPECT_EQ(b.counters.*c.counted, 1u) << c.name;
        }
        // The header decision at the header's end, the frame's at its end of air (the verdict's
        // wait 100 ms later).
        if (b.events.size() > 1) {
            EXPECT_EQ(b.events[1].first, headerUs(s)) << c.name;
        }
        if (b.events.size() > 2) {
            const uint64_t wait = c.verdict_follows ? 100000 : 0;
            EXPECT_EQ(b.events[2].first, s.end_us + wait) << c.name;
        }
    }
}

TEST(Sx1262Receiver, TheVerdictEndsAFrameThatWaitsForIt) {
    // A verdict after the end of air finishes the frame itself, so its return value carries the
    // event. One that arrives earlier is only remembered if the frame survives, and the end of air
    // then reports kFrameEnd; a loss drops the frame at once and leaves nothing for the end.
    const struct {
        const char *name;
        bool before_end;  // the verdict comes before the end of air
        Spoil verdict;
        std::vector<Event> at_end;  // what the end of air shows
        Event on_verdict;
    } cases[] = {
        {"intact, after the end", false, Spoil::kNone, {}, Event::kFrameEnd},
        {"damaged payload, after the end", false, Spoil::kPayload, {}, Event::kFrameEnd},
        {"lost, after the end", false, Spoil::kSilent, {}, Event::kDropped},
        {"intact, before the end", true, Spoil::kNone, {Event::kFrameEnd}, Event::kNone},
        {"lost, before the end", true, Spoil::kSilent, {}, Event::kDropped},
    };
    for (const auto &c : cases) {
        Bench b;
        b.rx.listen(b.now);
        Signal s = makeSignal(3, kT0 + 1000);
        s.verdict_follows = true;
        b.rx.add(s);
        b.runUntil(headerUs(s));
        // Only a placeholder: one of the two verdict() calls below replaces it in every case.
        Event on_verdict = Event::kNotDue;
        if (c.before_end) on_verdict = b.rx.verdict(b.now, s.id, c.verdict, 4.5);
        // Discards the lock and header events, so kinds() shows just what happens from here to the
        // end of air.
        b.events.clear();
        b.runUntil(s.end_us);
        EXPECT_EQ(b.kinds(), c.at_end) << c.name;
        if (!c.before_end) {
            EXPECT_EQ(b.rx.stage(), Stage::kAwaitVerdict) << c.name;
            on_verdict = b.rx.verdict(b.now, s.id, c.verdict, 4.5);
        }
        EXPECT_EQ(on_verdict, c.on_verdict) << c.name;
        EXPECT_EQ(b.rx.stage(), Stage::kNone) << c.name;
        EXPECT_EQ(b.counters.verdicts, 1u) << c.name;
        // The frame's SNR is the verdict's, measured with interference counted as noise.
        ASSERT_NE(b.rx.lockedSignal(), nullptr) << c.name;
        EXPECT_DOUBLE_EQ(b.rx.lockedSignal()->snr_db, 4.5) << c.name;
        // A second verdict for the same frame changes nothing.
        EXPECT_EQ(b.rx.verdict(b.now, s.id, Spoil::kSilent, 0), Event::kNone) << c.name;
        EXPECT_EQ(b.counters.verdicts, 1u) << c.name;
    }
}

TEST(Sx1262Receiver, ACutNoticeFreesTheReceiverOnceThePastHeaderIsKnown) {
    // A late notice has to make up for a header decision already taken. Explicit header damage
    // becomes a header error and a loss becomes a drop, both freeing the receiver at once. Payload
    // damage, or header damage in implicit mode, lets the frame run on to its end.
    const struct {
        const char *name;
        bool after_header;  // the notice arrives after the header time
        Spoil kind;
        bool implicit_header;
        Event event;
        Stage stage_after;
    } cases[] = {
        {"header damaged, told late", true, Spoil::kHeader, false, Event::kHeaderError,
         Stage::kNone},
        {"header damaged, told late, implicit", true, Spoil::kHeader, true, Event::kNone,
         Stage::kAwaitEnd},
        {"lost, told late", true, Spoil::kSilent, false, Event::kDropped, Stage::kNone},
        {"payload damaged, told late", true, Spoil::kPayload, false, Event::kNone,
         Stage::kAwaitEnd},
        // Before the header time the header decision itself takes the cut into account.
        {"header damaged, told in time", false, Spoil::kHeader, false, Event::kNone,
         Stage::kAwaitHeader},
    };
    for (const auto &c : cases) {
        Bench b;
        b.tuning.implicit_header = c.implicit_header;
        b.rx.listen(b.now);
        const Signal s = makeSignal(5, kT0 + 1000, 80);
        b.rx.add(s);
        b.runUntil(c.after_header ? headerUs(s) : lockUs(s));
        // The event comes back from cut() directly and not through the bench's list, which holds
        // only what fire() returned.
        EXPECT_EQ(b.rx.cut(s.id, b.now + 10, c.kind, b.tuning), c.event) << c.name;
        EXPECT_EQ(b.rx.stage(), c.stage_after) << c.name;
    }
    // A cut of a frame the receiver is not on leaves the reception alone.
    Bench b;
    b.rx.listen(b.now);
    const Signal s = makeSignal(5, kT0 + 1000, 80);
    b.rx.add(s);
    // Starts 1 ms after the first, so its preamble ends while the receiver is already locked and
    // it is refused. The receiver knows this signal but is not receiving it.
    b.rx.add(makeSignal(6, kT0 + 2000, 80));
    b.runUntil(headerUs(s));
    EXPECT_EQ(b.rx.cut(6, b.now, Spoil::kHeader, b.tuning), Event::kNone);
    EXPECT_EQ(b.rx.stage(), Stage::kAwaitEnd);
}

TEST(Sx1262Receiver, LeavingReceptionCountsTheLostFrameOnce) {
    Bench b;
    b.rx.listen(b.now);
    const Signal s = makeSignal(1, kT0 + 1000);
    b.rx.add(s);
    b.runUntil(headerUs(s));
    b.rx.stop();
    // The first call ends the reception and counts the loss; the second finds nothing in progress,
    // so the counter stays at 1.
    b.rx.stop();
    EXPECT_EQ(b.counters.dropped_by_host, 1u);
    EXPECT_FALSE(b.rx.armed());
    b.runUntil(s.end_us + 1000);
    // The two events are the lock and the header. Stopping must also cancel the pending frame end,
    // or the run past end_us would add a third.
    EXPECT_EQ(b.events.size(), 2u) << "no frame end after the host left";
}

TEST(Sx1262Receiver, ForgottenSignalsVanishFromAReceptionAndTheMeasurements) {
    Bench b;
    b.rx.listen(b.now);
    const Signal s = makeSignal(1, kT0 + 1000);
    b.rx.add(s);
    b.runUntil(lockUs(s));
    // Forgetting the signals does not itself end the reception. The loss is found and counted when
    // a later decision looks for the signal, which is why the bench runs on to the end of the
    // frame.
    b.rx.forgetSignals();  // retuned
    b.runUntil(s.end_us);
    EXPECT_EQ(b.counters.dropped_vanished, 1u);
    // The measurement is asked for a past moment at which the signal was on air at -80 dBm.
    // Getting the bare floor of about -120 dBm shows that it has left the history too.
    EXPECT_DOUBLE_EQ(b.rx.rssiDbm(lockUs(s), kFreqHz, kBw62k5),
                     Sx1262Receiver::noiseFloorDbm(kBw62k5));
}

TEST(Sx1262Receiver, EndedSignalsAreKeptForALookBackThenForgotten) {
    Bench b;
    b.rx.listen(b.now);
    Signal s = makeSignal(1, kT0 + 1000);
    s.decodable = false;  // considered at once, never locked
    b.rx.add(s);
    // Exactly 200 ms after the end the signal is still known, so the verdict is counted even
    // though there was no reception for it to end. One microsecond later pruning has removed it
    // and the same call counts as unknown.
    b.runUntil(s.end_us + 200000);
    EXPECT_EQ(b.rx.verdict(b.now, 1, Spoil::kNone, 0), Event::kNone);
    EXPECT_EQ(b.counters.verdicts, 1u);
    b.runUntil(s.end_us + 200001);
    b.rx.verdict(b.now, 1, Spoil::kNone, 0);
    EXPECT_EQ(b.counters.verdicts_unknown, 1u);
}

TEST(Sx1262Receiver, TheNextDeadlineIsTheEarliestPendingDecision) {
    Bench b;
    b.rx.listen(b.now);
    // Listening alone creates no deadline; only signals bring decisions with them.
    EXPECT_FALSE(b.rx.nextDeadlineUs().has_value());
    const Signal late = makeSignal(2, kT0 + 300000);
    const Signal early = makeSignal(1, kT0 + 1000, 80);
    b.rx.add(late);  // announced first, starts later
    EXPECT_EQ(b.rx.nextDeadlineUs(), lockUs(late));
    b.rx.add(early);
    EXPECT_EQ(b.rx.nextDeadlineUs(), lockUs(early));
    b.runUntil(lockUs(early));
    EXPECT_EQ(b.rx.nextDeadlineUs(), headerUs(early)) << "the header comes before the next lock";
    b.runUntil(headerUs(early));
    // Which comes first depends on the air time of the 80-byte frame, so the expectation takes the
    // earlier of the two. A lock decision stays pending during a reception, since it still has to
    // be refused as busy.
    EXPECT_EQ(b.rx.nextDeadlineUs(), std::min(early.end_us, lockUs(late)));
    b.rx.forgetSignals();
    // The frame in progress still reaches its end (where it is found gone); no lock is left.
    EXPECT_EQ(b.rx.nextDeadlineUs(), early.end_us);
    b.runUntil(early.end_us);
    EXPECT_FALSE(b.rx.nextDeadlineUs().has_value());
    EXPECT_EQ(b.counters.dropped_vanished, 1u);
}

TEST(Sx1262Receiver, RssiAddsTheSignalsOnAirInTheTunedBand) {
    // Thermal noise of -174 dBm per Hz, plus 10 * log10(62500) = 47.96 dB for the bandwidth, plus
    // 6 dB: about -120.04 dBm. Doubling the bandwidth raises it by 3.01 dB.
    const double floor_62k5 = -174.0 + 10.0 * std::log10(62500.0) + 6.0;
    EXPECT_NEAR(Sx1262Receiver::noiseFloorDbm(kBw62k5), floor_62k5, 1e-9);
    EXPECT_NEAR(Sx1262Receiver::noiseFloorDbm(kBw125k), floor_62k5 + 10.0 * std::log10(2.0), 1e-9);
    const struct {
        const char *name;
        int64_t offset_hz;
        int64_t at_us;  // from the signal's start
        bool counted;
    } cases[] = {
        {"on channel", 0, 1000, true},
        {"bands overlap", 62000, 1000, true},
        // 62.5 kHz bands 62.5 kHz apart only touch.
        {"bands touch", 62500, 1000, false},
        {"before the start", 0, -1, false},
        {"at the start", 0, 0, true},
    };
    for (const auto &c : cases) {
        Bench b;
        Signal s = makeSignal(1, kT0 + 1000);
        s.cfg.freq_hz = uint32_t(int64_t(kFreqHz) + c.offset_hz);
        s.rssi_dbm = -90;
        // The receiver is never told to listen here: the measurement needs only the signals it
        // knows.
        b.rx.add(s);
        const double got = b.rx.rssiDbm(uint64_t(int64_t(s.start_us) + c.at_us), kFreqHz, kBw62k5);
        const double want =
            c.counted ? 10.0 * std::log10(std::pow(10.0, floor_62k5 / 10) + std::pow(10.0, -9.0))
                      : floor_62k5;
        EXPECT_NEAR(got, want, 1e-9) << c.name;
    }
    Bench b;
    const Signal s = makeSignal(1, kT0 + 1000);
    b.rx.add(s);
    // The start belongs to the signal's time on air, but the end does not: at end_us exactly, only
    // the floor is left.
    EXPECT_DOUBLE_EQ(b.rx.rssiDbm(s.end_us, kFreqHz, kBw62k5), floor_62k5) << "at the end";
}

TEST(Sx1262Receiver, CadFindsOnlyAStrongEnoughPreambleOfItsOwnKind) {
    const uint64_t sym = loraSymbolUs(8, kBw62k5);
    // Four symbols of 4096 µs make a scan of 16384 µs. A signal that started 10000 µs before it is
    // still in its 65536 µs preamble when the scan ends.
    const uint64_t scan = 4 * sym;
    const struct {
        const char *name;
        uint8_t sf, bw_code;
        int64_t offset_hz;
        double rssi_dbm;
        int64_t start_us, end_us;  // relative to the scan's start
        bool detected;
    } cases[] = {
        {"on air throughout", 8, kBw62k5, 0, -110, -10000, 100000, true},
        {"other spreading factor", 7, kBw62k5, 0, -110, -10000, 100000, false},
        {"other bandwidth", 8, kBw125k, 0, -110, -10000, 100000, false},
        {"a quarter bandwidth off", 8, kBw62k5, 15625, -110, -10000, 100000, true},
        {"more than a quarter off", 8, kBw62k5, 15626, -110, -10000, 100000, false},
        // Floor at 62.5 kHz about -120 dBm, SF8 needs -10 dB, CAD 3 dB less: about -133 dBm.
        {"below the threshold", 8, kBw62k5, 0, -134, -10000, 100000, false},
        {"one symbol in the scan", 8, kBw62k5, 0, -110, int64_t(scan - sym), 100000, true},
        {"less than a symbol", 8, kBw62k5, 0, -110, int64_t(scan - sym + 1), 100000, false},
        {"ended before the scan", 8, kBw62k5, 0, -110, -10000, 0, false},
    };
    for (const auto &c : cases) {
        Bench b;
        const uint64_t scan_start = kT0 + 50000;
        Signal s = makeSignal(1, uint64_t(int64_t(scan_start) + c.start_us));
        // Replaces the computed end with the case's own. An end of 0 is the scan's first moment,
        // which the signal no longer covers.
        s.end_us = uint64_t(int64_t(scan_start) + c.end_us);
        s.cfg.sf = c.sf;
        s.cfg.bw_code = c.bw_code;
        s.cfg.freq_hz = uint32_t(int64_t(kFreqHz) + c.offset_hz);
        s.rssi_dbm = c.rssi_dbm;
        b.rx.add(s);
        EXPECT_EQ(b.rx.cadDetects(scan_start, scan_start + scan, b.tuning), c.detected) << c.name;
    }
}

TEST(Sx1262Receiver, DutyCycleListensInItsWindowsAndThroughAReception) {
    // The period is the sum of both times, 1000 + 2000 = 3000 µs, counted from listen(). The phase
    // is (t - listen) modulo 3000, and the receiver is awake while it is below 1000.
    const struct {
        const char *name;
        uint64_t at_us;  // after listen()
        bool listening;
    } cases[] = {
        {"start of the first window", 0, true},
        {"last µs of the window", 999, true},
        {"asleep", 1000, false},
        {"last µs asleep", 2999, false},
        {"next window", 3000, true},
    };
    for (const auto &c : cases) {
        Bench b;
        b.rx.setDutyCycle(1000, 2000);
        b.rx.listen(kT0);
        EXPECT_EQ(b.rx.listeningAt(kT0 + c.at_us), c.listening) << c.name;
    }
    // The last moment of a span is part of it: ending exactly at 3000, where the second window
    // opens, or at 0, where listening begins, is enough to count.
    const struct {
        const char *name;
        int64_t from_us, to_us;  // after listen()
        bool listened;
    } spans[] = {
        {"inside a window", 100, 200, true},
        {"asleep throughout", 1000, 2999, false},
        {"reaching the next window", 1000, 3000, true},
        {"from before listening into it", -500, 0, true},
        {"ending before listening began", -500, -1, false},
    };
    for (const auto &c : spans) {
        Bench b;
        b.rx.setDutyCycle(1000, 2000);
        b.rx.listen(kT0);
        EXPECT_EQ(b.rx.listenedDuring(uint64_t(int64_t(kT0) + c.from_us),
                                      uint64_t(int64_t(kT0) + c.to_us)),
                  c.listened)
            << c.name;
    }
    // A frame locked in a window keeps the receiver on while it lasts.
    Bench b;
    b.rx.setDutyCycle(12000, 1000);
    b.rx.listen(b.now);
    const Signal s = makeSignal(1, kT0 + 100, 60);
    b.rx.add(s);
    b.runUntil(lockUs(s));
    ASSERT_EQ(b.rx.stage(), Stage::kAwaitHeader);
    // Without a reception the receiver would sleep 1000 µs in every 13000. Steps of 500 µs cannot
    // jump over such a gap, so a sleep during the frame would be caught. The clock stays at the
    // lock time; only the moment asked about moves.
    for (uint64_t t = lockUs(s); t < s.end_us; t += 500)
        EXPECT_TRUE(b.rx.listeningAt(t)) << t - kT0;
}

}  // namespace
