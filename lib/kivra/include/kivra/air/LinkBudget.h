// The receiver's limits: how far above or below the noise a LoRa frame must be to be heard.
#pragma once

#include <cstdint>

namespace kivra {

// Lowest SNR (dB) at which the modem demodulates a spreading factor: -7.5 dB at SF7 down to
// -20 dB at SF12 in 2.5 dB steps (SX1276 datasheet; SX126x datasheet Table 6-1 for SF5 -2.5 dB
// and SF6 -5 dB, which continue the same steps). Outside SF5..SF12 the nearest end applies.
double snrFloorDb(uint8_t sf);

// Thermal noise in a bandwidth plus the receiver's noise figure: -174 dBm/Hz + 10 log10(B) + NF.
double noiseFloorDbm(double bw_hz, double noise_figure_db);

}  // namespace kivra
