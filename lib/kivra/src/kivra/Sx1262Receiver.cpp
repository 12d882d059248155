#include "kivra/Sx1262Receiver.h"

#include <algorithm>
#include <cmath>

#include "kivra/air/LinkBudget.h"
#include "kivra/air/TimeOnAir.h"

namespace kivra {

namespace {

constexpr uint64_t kSignalKeepUs = 200000;  // keep ended signals a while for CAD look-back
constexpr double kNoiseFigureDb = 6.0;
constexpr unsigned kLockSymbols = 5;  // a receiver needs the last 5 preamble symbols to lock
// How long RxDone waits past the end of air for the medium's verdict before the frame is taken
// as lost: far beyond the ether's decision delay, so only a lost datagram or a dead ether ends
// here, and a frame nobody vouched for is never reported as received.
constexpr uint64_t kVerdictWaitUs = 100000;

}  // namespace

Sx1262Receiver::Sx1262Receiver(ChipCounters &counters) : _counters(counters) {
    // Room for every signal a busy channel keeps at once, taken now so that receiving does
    // not allocate.
    _signals.reserve(kSignalsReserved);
}

// ---------------------------------------------------------------------------------------------
// Listening

void Sx1262Receiver::setDutyCycle(uint64_t rx_us, uint64_t sleep_us) {
    _duty_cycle = true;
    _duty_rx_us = rx_us;
    _duty_sleep_us = sleep_us;
}

void Sx1262Receiver::listen(uint64_t now_us) {
    _listening = true;
    _listen_since_us = now_us;
}

bool Sx1262Receiver::listeningAt(uint64_t now_us) const {
    if (!_listening) return false;
    if (!_duty_cycle || _stage != Stage::kNone) return true;
    const uint64_t period = _duty_rx_us + _duty_sleep_us;
    return (now_us - _listen_since_us) % period < _duty_rx_us;
}

bool Sx1262Receiver::listenedDuring(uint64_t from_us, uint64_t to_us) const {
    if (!_listening || _listen_since_us > to_us) return false;
    if (!_duty_cycle) return true;
    const uint64_t start = std::max(from_us, _listen_since_us);
    const uint64_t period = _duty_rx_us + _duty_sleep_us;
    const uint64_t offset = (start - _listen_since_us) % period;
    return offset < _duty_rx_us || start + (period - offset) <= to_us;
}

void Sx1262Receiver::stop() {
    if (_stage != Stage::kNone) ++_counters.dropped_by_host;
    reset();
}

void Sx1262Receiver::reset() {
    abandon();
    _listening = false;
    _duty_cycle = false;
}

// ---------------------------------------------------------------------------------------------
// Reception

const Signal *Sx1262Receiver::lockedSignal() const {
    for (const SignalEntry &e : _signals) {
        if (e.sig.id == _locked_id) return &e.sig;
    }
    return nullptr;
}

void Sx1262Receiver::abandon() {
    _stage = Stage::kNone;
    setNextAt(std::nullopt);
}

uint64_t Sx1262Receiver::lockTimeUs(const Signal &s) {
    return s.start_us + loraPreambleUs(s.cfg.frameParams());
}

uint64_t Sx1262Receiver::expiryUs(const SignalEntry &e) {
    // A cut only shortens a signal: the announced end bounds it.
    return std::max(e.sig.end_us, e.nominal_end_us) + kSignalKeepUs;
}

void Sx1262Receiver::updateNextLock() {
    _next_lock_at.reset();
    for (const SignalEntry &e : _signals) {
        if (e.considered) continue;
        const uint64_t t = lockTimeUs(e.sig);
        if (!_next_lock_at || t < *_next_lock_at) _next_lock_at = t;
    }
    updateDeadline();
}

void Sx1262Receiver::setNextAt(std::optional<uint64_t> t) {
    _next_at = t;
    updateDeadline();
}

void Sx1262Receiver::updateDeadline() {
    _deadline = _next_at;
    if (_next_lock_at && (!_deadline || *_next_lock_at < *_deadline)) _deadline = _next_lock_at;
}

Sx1262Receiver::Event Sx1262Receiver::fire(uint64_t due_us, uint64_t now_us, const Tuning &tuning) {
    if (_next_at && *_next_at == due_us) {
        if (_stage == Stage::kAwaitHeader) return onHeaderTime(now_us, tuning);
        if (_stage == Stage::kAwaitVerdict) {
            ++_counters.dropped_verdict_late;
            abandon();
            return Event::kVerdictLate;
        }
        return onFrameEnd(now_us);
    }
    if (!_next_lock_at || *_next_lock_at > due_us) return Event::kNotDue;
    for (SignalEntry &e : _signals) {
        if (e.considered || lockTimeUs(e.sig) != due_us) continue;
        const bool locked = tryLock(e, now_us, tuning);
        _prune_after_us = std::min(_prune_after_us, expiryUs(e));
        updateNextLock();
        return locked ? Event::kLocked : Event::kNone;
    }
    return Event::kNotDue;
}

bool Sx1262Receiver::tryLock(SignalEntry &e, uint64_t now_us, const Tuning &tuning) {
    e.considered = true;
    if (!e.sig.decodable) return false;
    if (e.sig.spoil == Spoil::kSilent) {
        ++_counters.lock_refused_spoiled;
        return false;
    }
    if (!tuning.rx_mode || !_listening) {
        ++_counters.lock_refused_not_rx;
        return false;
    }
    if (_stage != Stage::kNone) {
        ++_counters.lock_refused_busy;
        return false;
    }
    if (!tuning.lora) {
        ++_counters.lock_refused_other;
        return false;
    }
    const uint64_t sym = loraSymbolUs(e.sig.cfg.sf, e.sig.cfg.bw_code);
    const uint64_t pre = e.sig.cfg.preamble_symbols;
    const uint64_t latest = e.sig.start_us + (pre > kLockSymbols ? (pre - kLockSymbols) * sym : 0);
    if (!listenedDuring(e.sig.start_us, latest)) {
        ++_counters.lock_refused_late;
        return false;
    }
    ++_counters.locks;
    _stage = Stage::kAwaitHeader;
    _locked_id = e.sig.id;
    setNextAt(std::max(now_us, e.sig.start_us + loraHeaderEndUs(e.sig.cfg.frameParams())));
    return true;
}

Sx1262Receiver::Event Sx1262Receiver::onHeaderTime(uint64_t now_us, const Tuning &tuning) {
    setNextAt(std::nullopt);
    SignalEntry *e = find(_locked_id);
    if (e == nullptr || e->sig.spoil == Spoil::kSilent) {
        ++(e == nullptr ? _counters.dropped_vanished : _counters.dropped_silent);
        abandon();
        return Event::kDropped;
    }
    Event event = Event::kHeaderImplicit;
    if (!tuning.implicit_header) {
        if (e->sig.spoil == Spoil::kHeader) {
            ++_counters.header_errors;
            abandon();  // the receiver keeps listening; a timed RX keeps its timer
            return Event::kHeaderError;
        }
        event = Event::kHeaderValid;
    }
    _stage = Stage::kAwaitEnd;
    setNextAt(std::max(now_us, e->nominal_end_us));
    return event;
}

Sx1262Receiver::Event Sx1262Receiver::onFrameEnd(uint64_t now_us) {
    setNextAt(std::nullopt);
    SignalEntry *e = find(_locked_id);
    if (e == nullptr || e->sig.spoil == Spoil::kSilent) {
        ++(e == nullptr ? _counters.dropped_vanished : _counters.dropped_silent);
        abandon();
        return Event::kDropped;
    }
    if (e->sig.verdict_follows && !e->verdict_known) {
        _stage = Stage::kAwaitVerdict;
        setNextAt(now_us + kVerdictWaitUs);
        return Event::kNone;
    }
    _stage = Stage::kNone;
    return Event::kFrameEnd;
}

// ---------------------------------------------------------------------------------------------
// Medium side

Sx1262Receiver::SignalEntry *Sx1262Receiver::find(uint64_t id) {
    for (SignalEntry &e : _signals) {
        if (e.sig.id == id) return &e;
    }
    return nullptr;
}

void Sx1262Receiver::pruneNow(uint64_t now_us) {
    std::erase_if(_signals, [this, now_us](const SignalEntry &e) {
        if (_stage != Stage::kNone && e.sig.id == _locked_id) return false;
        if (!e.considered) return false;
        return expiryUs(e) < now_us;
    });
    _prune_after_us = UINT64_MAX;
    for (const SignalEntry &e : _signals) {
        if (e.considered) _prune_after_us = std::min(_prune_after_us, expiryUs(e));
    }
}

void Sx1262Receiver::forgetSignals() {
    _signals.clear();
    _next_lock_at.reset();
    _prune_after_us = UINT64_MAX;
    updateDeadline();
}

void Sx1262Receiver::add(Signal signal) {
    SignalEntry e;
    e.nominal_end_us = signal.end_us;
    e.considered = !signal.decodable || signal.spoil == Spoil::kSilent;
    ++_counters.announced;
    if (signal.decodable) ++_counters.announced_decodable;
    if (signal.decodable && signal.spoil == Spoil::kSilent) ++_counters.lock_refused_spoiled;
    e.sig = std::move(signal);
    if (e.considered) {
        _prune_after_us = std::min(_prune_after_us, expiryUs(e));
    } else {
        const uint64_t t = lockTimeUs(e.sig);
        if (!_next_lock_at || t < *_next_lock_at) _next_lock_at = t;
        updateDeadline();
    }
    _signals.push_back(std::move(e));
}

Sx1262Receiver::Event Sx1262Receiver::spoil(uint64_t id, Spoil kind) {
    SignalEntry *e = find(id);
    if (e == nullptr || kind == Spoil::kNone) return Event::kNone;
    if (e->sig.spoil == Spoil::kNone) e->sig.spoil = kind;
    // A receiver that loses sync on the frame it locked drops it without an interrupt and is
    // free at once for the next preamble (the one that took its lock, typically).
    if (kind == Spoil::kSilent && _stage != Stage::kNone && _locked_id == id) {
        ++_counters.dropped_silent;
        abandon();
        return Event::kDropped;
    }
    return Event::kNone;
}

Sx1262Receiver::Event Sx1262Receiver::verdict(uint64_t now_us, uint64_t id, Spoil kind,
                                              double snr_db) {
    SignalEntry *e = find(id);
    if (e == nullptr) {
        ++_counters.verdicts_unknown;
        return Event::kNone;
    }
    if (e->verdict_known) return Event::kNone;
    ++_counters.verdicts;
    e->verdict_known = true;
    if (kind != Spoil::kNone && e->sig.spoil == Spoil::kNone) e->sig.spoil = kind;
    e->sig.snr_db = snr_db;
    if (_stage == Stage::kAwaitVerdict && _locked_id == id) return onFrameEnd(now_us);
    if (kind == Spoil::kSilent && _stage != Stage::kNone && _locked_id == id) {
        ++_counters.dropped_silent;
        abandon();
        return Event::kDropped;
    }
    return Event::kNone;
}

Sx1262Receiver::Event Sx1262Receiver::cut(uint64_t id, uint64_t end_us, Spoil kind,
                                          const Tuning &tuning) {
    SignalEntry *e = find(id);
    if (e == nullptr) return Event::kNone;
    e->sig.end_us = std::min(e->sig.end_us, end_us);
    if (kind != Spoil::kNone && e->sig.spoil == Spoil::kNone) e->sig.spoil = kind;
    // The notice may come after the header time (the sender or this thread was held up): a
    // frame cut before its header ended never had a valid header, and one cut before its lock
    // was never locked. Either way the receiver is free for the next frame now, not only at
    // the cut frame's announced end.
    const bool past_header = _stage == Stage::kAwaitEnd || _stage == Stage::kAwaitVerdict;
    if (_locked_id != id || !past_header) return Event::kNone;
    if (kind == Spoil::kHeader && !tuning.implicit_header) {
        ++_counters.header_errors;
        abandon();
        return Event::kHeaderError;
    }
    if (kind == Spoil::kSilent) {
        ++_counters.dropped_silent;
        abandon();
        return Event::kDropped;
    }
    return Event::kNone;
}

// ---------------------------------------------------------------------------------------------
// Measurements

double Sx1262Receiver::noiseFloorDbm(uint8_t bw_code) {
    return kivra::noiseFloorDbm(loraBandwidthHz(bw_code), kNoiseFigureDb);
}

double Sx1262Receiver::rssiDbm(uint64_t now_us, uint32_t freq_hz, uint8_t bw_code) const {
    double mw = std::pow(10.0, noiseFloorDbm(bw_code) / 10.0);
    const double bw_hz = loraBandwidthHz(bw_code);
    for (const SignalEntry &e : _signals) {
        if (e.sig.start_us > now_us || now_us >= e.sig.end_us) continue;
        // Energy counts where the frame's band overlaps the one the chip is tuned to now (it
        // may have been retuned since the frame started).
        const double df = std::fabs(double(e.sig.cfg.freq_hz) - double(freq_hz));
        if (df >= (loraBandwidthHz(e.sig.cfg.bw_code) + bw_hz) / 2) continue;
        mw += std::pow(10.0, e.sig.rssi_dbm / 10.0);
    }
    return 10.0 * std::log10(mw);
}

bool Sx1262Receiver::cadDetects(uint64_t start_us, uint64_t scan_end_us,
                                const Tuning &tuning) const {
    const uint64_t sym = loraSymbolUs(tuning.sf, tuning.bw_code);
    // CAD needs the demodulation floor within 3 dB.
    const double threshold_dbm = noiseFloorDbm(tuning.bw_code) + snrFloorDb(tuning.sf) - 3.0;
    bool detected = false;
    for (const SignalEntry &e : _signals) {
        if (e.sig.cfg.sf != tuning.sf || e.sig.cfg.bw_code != tuning.bw_code) continue;
        // The detector correlates on this channel's chirps: a carrier offset beyond about a
        // quarter of the bandwidth leaves nothing to correlate with.
        const double df = std::fabs(double(e.sig.cfg.freq_hz) - double(tuning.freq_hz));
        if (df > loraBandwidthHz(tuning.bw_code) / 4) continue;
        if (e.sig.rssi_dbm < threshold_dbm) continue;
        const uint64_t from = std::max(e.sig.start_us, start_us);
        const uint64_t to = std::min(e.sig.end_us, scan_end_us);
        if (to > from && to - from >= std::min(sym, scan_end_us - start_us)) detected = true;
    }
    return detected;
}

}  // namespace kivra
