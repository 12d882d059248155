/*
 * Pure functions that tell whether two radio settings share a channel, disturb each other or can
 * decode one another, convert between dBm and milliwatts, and name reception outcomes. demodulates
 * builds on sameChannel and adds the modulation settings.
 */
#include "quorrel/LoraPhy.h"

#include <cmath>
#include <limits>

namespace quorrel {

bool sameChannel(const kivra::AirConfig &a, const kivra::AirConfig &b) {
    const double df = std::fabs(double(a.freq_hz) - double(b.freq_hz));
    // Offsets up to a quarter of the bandwidth still count as the same channel: 31.25 kHz at 125
    // kHz.
    return a.bw_code == b.bw_code && df <= a.bandwidthHz() / 4;
}

bool channelsOverlap(const kivra::AirConfig &a, const kivra::AirConfig &b) {
    const double df = std::fabs(double(a.freq_hz) - double(b.freq_hz));
    // Touching edges do not overlap: two 125 kHz channels must be less than 125 kHz apart.
    return df < (a.bandwidthHz() + b.bandwidthHz()) / 2;
}

bool demodulates(const kivra::AirConfig &rx, const kivra::AirConfig &tx) {
    return sameChannel(rx, tx) && rx.sf == tx.sf && rx.sync_word == tx.sync_word &&
           rx.iq_inverted == tx.iq_inverted;
}

double dbmToMw(double dbm) {
    return std::pow(10.0, dbm / 10.0);
}

double mwToDbm(double mw) {
    // Minus infinity stands for no power, and dbmToMw turns it back into 0.
    return mw > 0 ? 10.0 * std::log10(mw) : -std::numeric_limits<double>::infinity();
}

const char *outcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::kOk:
            return "ok";
        case Outcome::kHalfDuplex:
            return "half_duplex";
        case Outcome::kNotListening:
            return "not_listening";
        case Outcome::kWrongChannel:
            return "wrong_channel";
        case Outcome::kBelowSensitivity:
            return "below_sensitivity";
        case Outcome::kCollision:
            return "collision";
        case Outcome::kCaptureLost:
            return "capture_lost";
        case Outcome::kAborted:
            return "aborted";
    }
    return "?";
}

}  // namespace quorrel
