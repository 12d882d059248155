// LoRa physical-layer figures the medium decides with: demodulation floors, thermal noise,
// channel matching and power arithmetic.
#pragma once

#include <cstdint>

#include "quorrel/Medium.h"

namespace quorrel {

// Lowest SNR (dB) at which the modem demodulates a spreading factor: -7.5 dB at SF7 down to
// -20 dB at SF12 in 2.5 dB steps (SX1276 datasheet; SX126x datasheet Table 6-1 for SF5 -2.5 dB
// and SF6 -5 dB, which continue the same steps).
double snrFloorDb(uint8_t sf);

// Thermal noise in a bandwidth plus the receiver's noise figure: -174 dBm/Hz + 10 log10(B) + NF.
double noiseFloorDbm(double bw_hz, double noise_figure_db);

// Same channel for demodulation: the same bandwidth and a carrier offset within a quarter of it
// (the LoRa demodulator's tolerance).
bool sameChannel(const RadioConfig &a, const RadioConfig &b);
// The two bands overlap at all, so that one's energy shows in the other's receiver.
bool channelsOverlap(const RadioConfig &a, const RadioConfig &b);
// A receiver set to rx can demodulate frames sent with tx: same channel, spreading factor,
// sync word and IQ polarity.
bool demodulates(const RadioConfig &rx, const RadioConfig &tx);

double dbmToMw(double dbm);
double mwToDbm(double mw);

}  // namespace quorrel
