// LoRa physical-layer figures the medium decides with: channel matching and power arithmetic
// (demodulation floors and thermal noise are shared with the chip model: kivra/air/LinkBudget.h).
#pragma once

#include <cstdint>

#include "kivra/air/LinkBudget.h"
#include "quorrel/Medium.h"

namespace quorrel {

// Same channel for demodulation: the same bandwidth and a carrier offset within a quarter of it
// (the LoRa demodulator's tolerance).
bool sameChannel(const kivra::AirConfig &a, const kivra::AirConfig &b);
// The two bands overlap at all, so that one's energy shows in the other's receiver.
bool channelsOverlap(const kivra::AirConfig &a, const kivra::AirConfig &b);
// A receiver set to rx can demodulate frames sent with tx: same channel, spreading factor,
// sync word and IQ polarity.
bool demodulates(const kivra::AirConfig &rx, const kivra::AirConfig &tx);

double dbmToMw(double dbm);
double mwToDbm(double mw);

}  // namespace quorrel
