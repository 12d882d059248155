/*
 * Judges what overlapping frames do to a wanted LoRa frame at one receiver. lockWindow finds the
 * closing part of the preamble, during which hitsLock lets a stronger frame of the same SF row
 * take the receiver. evaluate sums interfering energy per SF, tests each sum against minSirDb, and
 * returns separate flags from which the caller derives the outcome. Frequency is not compared
 * here, so callers must pass only frames that share the wanted one's channel.
 */
#include "quorrel/LoraInterference.h"

#include <algorithm>
#include <cmath>

#include "quorrel/LoraPhy.h"

namespace quorrel {

namespace {

// Minimum SIR (dB), wanted SF7..SF12 in rows, interferer SF7..SF12 in columns; the diagonal is
// replaced by the configured capture threshold.
constexpr std::array<std::array<double, 6>, 6> kGoursaud{{
    {6, -16, -18, -19, -19, -20},
    {-24, 6, -20, -22, -22, -22},
    {-27, -27, 6, -23, -25, -25},
    {-30, -30, -30, 6, -26, -28},
    {-33, -33, -33, -33, 6, -29},
    {-36, -36, -36, -36, -36, 6},
}};
constexpr std::array<std::array<double, 6>, 6> kCroce{{
    {1, -8, -9, -9, -9, -9},
    {-11, 1, -11, -12, -13, -13},
    {-15, -13, 1, -13, -14, -15},
    {-19, -18, -17, 1, -17, -18},
    {-22, -22, -21, -20, 1, -20},
    {-25, -25, -25, -24, -23, 1},
}};

size_t row(uint8_t sf) {
    // An SF below 7 shares row 0 with SF7, so the two are treated as the same SF throughout.
    return size_t(std::clamp<int>(sf, 7, 12) - 7);
}

uint64_t overlapUs(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) {
    const uint64_t from = std::max(a0, b0), to = std::min(a1, b1);
    // Comparing first keeps the unsigned difference from wrapping when the intervals are disjoint.
    return to > from ? to - from : 0;
}

}  // namespace

double LoraInterference::minSirDb(uint8_t wanted_sf, uint8_t interferer_sf) const {
    const size_t w = row(wanted_sf), i = row(interferer_sf);
    if (w == i) return _options.capture_threshold_db;
    return _options.isolation == Isolation::kCroce ? kCroce[w][i] : kGoursaud[w][i];
}

LockWindow LoraInterference::lockWindow(const Transmission &tx) const {
    if (tx.cfg.bandwidthHz() <= 0 || tx.cfg.sf > 12) return LockWindow{tx.start_us, tx.lock_us};
    const double symbol_us = double(uint64_t{1} << tx.cfg.sf) * 1e6 / tx.cfg.bandwidthHz();
    const unsigned pre = tx.cfg.preamble_symbols;
    const unsigned lock = std::min(pre, _options.lock_symbols);
    const uint64_t span = static_cast<uint64_t>(std::llround(lock * symbol_us));
    const uint64_t end = tx.lock_us;
    // At SF7 and 125 kHz a symbol lasts 1024 us, so 6 lock symbols span 6144 us; a lock 12544 us
    // after the start opens the window at 6400 us. A span reaching back past the start is cut off
    // there.
    return LockWindow{end > tx.start_us + span ? end - span : tx.start_us, end};
}

bool LoraInterference::hitsLock(const FrameAtReceiver &wanted, const LockWindow &lock,
                                const FrameAtReceiver &other) const {
    return row(other.sf) == row(wanted.sf) && other.power_dbm > wanted.power_dbm &&
           overlapUs(lock.start_us, lock.end_us, other.start_us, other.end_us) > 0;
}

InterferenceResult LoraInterference::evaluate(const FrameAtReceiver &wanted, const LockWindow &lock,
                                              const std::vector<FrameAtReceiver> &others) const {
    InterferenceResult r;
    std::array<double, 6> energy{};  // mW x us per interferer SF
    const uint64_t duration = wanted.end_us > wanted.start_us ? wanted.end_us - wanted.start_us : 1;
    for (const FrameAtReceiver &o : others) {
        const uint64_t overlap = overlapUs(wanted.start_us, wanted.end_us, o.start_us, o.end_us);
        if (overlap == 0) continue;
        const double e = dbmToMw(o.power_dbm) * double(overlap);
        energy[row(o.sf)] += e;
        // Averaged over the wanted frame: an interferer present for half of it counts at half its
        // power.
        r.interference_mw += e / double(duration);
        if (hitsLock(wanted, lock, o)) r.lock_hit = true;
        // Compares plain power, however short the overlap, unlike the energy test below.
        if (row(o.sf) == row(wanted.sf) &&
            o.power_dbm - wanted.power_dbm >= _options.capture_threshold_db)
            r.overpowered = true;
    }
    const double signal = dbmToMw(wanted.power_dbm) * double(duration);
    for (size_t sf = 0; sf < energy.size(); ++sf) {
        if (energy[sf] <= 0) continue;
        // Equal powers with a quarter of the frame overlapped give 10 log10(4), about 6 dB.
        const double sir_db = 10.0 * std::log10(signal / energy[sf]);
        if (sir_db < minSirDb(wanted.sf, uint8_t(sf + 7))) r.sir_ok = false;
    }
    return r;
}

}  // namespace quorrel
