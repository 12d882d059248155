/*
 * Computes SNR and noise floors in decibels for link calculations.
 */
#include "kivra/air/LinkBudget.h"

#include <cmath>

namespace kivra {

double snrFloorDb(uint8_t sf) {
    if (sf <= 5) return -2.5;
    if (sf >= 12) return -20.0;
    // For example, 7 gives -7.5 dB.
    return -2.5 * (sf - 4);
}

double noiseFloorDbm(double bw_hz, double noise_figure_db) {
    return -174.0 + 10.0 * std::log10(bw_hz) + noise_figure_db;
}

}  // namespace kivra
