/*
 * Computes the loss of each propagation model and its inverse, rangeM, which turns a loss budget
 * into a distance; makePathLoss picks the model that a Propagation names.
 */
#include "quorrel/PathLoss.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorrel {

double LogDistancePathLoss::lossDb(double distance_m, double) const {
    const double d = std::max(distance_m, _d0_m);
    return _pl_d0_db + 10.0 * _exponent * std::log10(d / _d0_m);
}

double LogDistancePathLoss::rangeM(double loss_db, double) const {
    // With the default parameters a budget of 148.21 dB is 20.8 dB over the loss at d0 and gives
    // 40 * 10^(20.8 / 20.8) = 400 m.
    if (loss_db < _pl_d0_db) return 0;
    return _d0_m * std::pow(10.0, (loss_db - _pl_d0_db) / (10.0 * _exponent));
}

double FreeSpacePathLoss::lossDb(double distance_m, double freq_hz) const {
    const double d = std::max(distance_m, 1.0);
    return 20.0 * std::log10(d) + 20.0 * std::log10(freq_hz) - 147.55;
}

double FreeSpacePathLoss::rangeM(double loss_db, double freq_hz) const {
    // The loss is flat below 1 m, so a budget under the 1 m figure fits no distance.
    if (loss_db < lossDb(1.0, freq_hz)) return 0;
    return std::pow(10.0, (loss_db + 147.55 - 20.0 * std::log10(freq_hz)) / 20.0);
}

double FixedPathLoss::rangeM(double loss_db, double) const {
    return loss_db >= _loss_db ? std::numeric_limits<double>::infinity() : 0;
}

std::unique_ptr<PathLossModel> makePathLoss(const Propagation &p) {
    switch (p.kind) {
        case PropagationKind::kFreeSpace:
            return std::make_unique<FreeSpacePathLoss>();
        case PropagationKind::kFixed:
            return std::make_unique<FixedPathLoss>(p.path_loss_db);
        case PropagationKind::kLogDistance:
            break;
    }
    return std::make_unique<LogDistancePathLoss>(p.d0_m, p.pl_d0_db, p.exponent);
}

}  // namespace quorrel
