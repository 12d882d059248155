// Sx1262Receiver: what the chip's LoRa receiver makes of the signals on air at it.
//
// It keeps the signals the medium announced (and ended ones for a while, for CAD's look-back),
// decides the lock at the end of each preamble, times the header and the end of the frame,
// waits for the medium's verdict, and measures RSSI and CAD. It knows nothing of commands,
// IRQ flags or the data buffer: the chip model tells it how it is tuned at each decision and acts
// on the Event it gets back (latching the IRQ, filling the buffer). Like the model it has no
// clock of its own; every call carries the time in µs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kivra/ChipCounters.h"
#include "kivra/MediumPort.h"

namespace kivra {

class Sx1262Receiver {
  public:
    // The chip's side of a decision.
    struct Tuning {
        uint32_t freq_hz = 0;
        uint8_t bw_code = 0;
        uint8_t sf = 0;
        bool lora = false;             // packet type LoRa
        bool implicit_header = false;  // the chip's header setting, not the frame's
        bool rx_mode = false;          // in RX (CAD does not lock)
    };

    enum class Stage : uint8_t { kNone, kAwaitHeader, kAwaitEnd, kAwaitVerdict };

    // What a step in time or a notice from the medium did to the reception in progress.
    enum class Event : uint8_t {
        kNotDue,          // nothing of the receiver was due at that moment
        kNone,            // something happened that the chip does not see (a refused lock)
        kLocked,          // preamble detected, a header (or the implicit payload) follows
        kHeaderValid,     // explicit header passed
        kHeaderImplicit,  // implicit header: the payload follows without a header
        kHeaderError,     // explicit header damaged; the receiver is free again
        kFrameEnd,        // the frame is complete: lockedSignal() holds it until the next step
        kVerdictLate,     // no verdict in time: the frame is taken as lost
        kDropped,         // reception ended without an interrupt
    };

    explicit Sx1262Receiver(ChipCounters &counters);

    // Listening: the front end is on from listen() until stop(); with a duty cycle it is on for
    // rx_us out of every rx_us + sleep_us, and stays on while a frame is being received.
    void setDutyCycle(uint64_t rx_us, uint64_t sleep_us);
    bool dutyCycle() const { return _duty_cycle; }
    void listen(uint64_t now_us);
    bool armed() const { return _listening; }
    bool listeningAt(uint64_t now_us) const;
    bool listenedDuring(uint64_t from_us, uint64_t to_us) const;
    // The host left the receiving mode: a reception in progress is lost.
    void stop();
    // Power-on: not listening, nothing in progress; the signals on air stay known.
    void reset();

    // Reception.
    Stage stage() const { return _stage; }
    uint64_t lockedId() const { return _locked_id; }
    const Signal *lockedSignal() const;
    void abandon();
    // Asked on every step of the chip's clock: kept up to date rather than searched for.
    std::optional<uint64_t> nextDeadlineUs() const { return _deadline; }
    // Takes the one receiver event due at due_us (the frame in progress first, then lock
    // decisions); now_us is the chip's time, which a late announced signal may have passed.
    Event fire(uint64_t due_us, uint64_t now_us, const Tuning &tuning);

    // Medium side.
    void add(Signal signal);
    Event spoil(uint64_t id, Spoil kind);
    Event cut(uint64_t id, uint64_t end_us, Spoil kind, const Tuning &tuning);
    Event verdict(uint64_t now_us, uint64_t id, Spoil kind, double snr_db);
    // Forgets every signal: after retuning, what was heard was on another channel.
    void forgetSignals();
    // Forgets the signals that ended more than the look-back ago (not the one being received).
    void prune(uint64_t now_us) {
        if (now_us > _prune_after_us) pruneNow(now_us);
    }

    // Measurements.
    static double noiseFloorDbm(uint8_t bw_code);
    double rssiDbm(uint64_t now_us, uint32_t freq_hz, uint8_t bw_code) const;
    // Whether a CAD scanning from start_us to scan_end_us finds a preamble on the tuned channel.
    bool cadDetects(uint64_t start_us, uint64_t scan_end_us, const Tuning &tuning) const;

  private:
    struct SignalEntry {
        Signal sig;
        uint64_t nominal_end_us = 0;  // end as announced, before any cut
        bool considered = false;      // the lock decision for this signal has been taken
        bool verdict_known = false;   // the medium's verdict has arrived
    };

    static uint64_t lockTimeUs(const Signal &s);
    static uint64_t expiryUs(const SignalEntry &e);
    void pruneNow(uint64_t now_us);
    void updateNextLock();
    void setNextAt(std::optional<uint64_t> t);
    void updateDeadline();
    SignalEntry *find(uint64_t id);
    bool tryLock(SignalEntry &e, uint64_t now_us, const Tuning &tuning);  // true: locked
    Event onHeaderTime(uint64_t now_us, const Tuning &tuning);
    Event onFrameEnd(uint64_t now_us);

    ChipCounters &_counters;
    static constexpr size_t kSignalsReserved = 64;
    std::vector<SignalEntry> _signals;

    bool _listening = false;
    uint64_t _listen_since_us = 0;
    bool _duty_cycle = false;
    uint64_t _duty_rx_us = 0, _duty_sleep_us = 0;

    Stage _stage = Stage::kNone;
    uint64_t _locked_id = 0;
    std::optional<uint64_t> _next_at;
    // The earliest lock decision still to take, and the earliest moment a considered signal
    // may be forgotten (none: the largest time).
    std::optional<uint64_t> _next_lock_at;
    uint64_t _prune_after_us = UINT64_MAX;
    std::optional<uint64_t> _deadline;  // the earlier of _next_at and _next_lock_at
};

}  // namespace kivra
