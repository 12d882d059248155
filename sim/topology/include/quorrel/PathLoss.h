// Path-loss models: the loss between two antennas as a function of distance and frequency,
// without shadowing (LinkShadowing adds that per directed link).
#pragma once

#include <memory>

#include "quorrel/Topology.h"

namespace quorrel {

class PathLossModel {
  public:
    virtual ~PathLossModel() = default;
    virtual double lossDb(double distance_m, double freq_hz) const = 0;
    // The largest distance at which the loss at freq_hz is at most loss_db; infinity when any
    // distance qualifies, 0 when none does.
    virtual double rangeM(double loss_db, double freq_hz) const = 0;
};

// PL(d) = PL(d0) + 10 n log10(d / d0); closer than d0 the loss is PL(d0), the model being
// measured from d0 on.
class LogDistancePathLoss final : public PathLossModel {
  public:
    LogDistancePathLoss(double d0_m, double pl_d0_db, double exponent)
        : _d0_m(d0_m), _pl_d0_db(pl_d0_db), _exponent(exponent) {}
    double lossDb(double distance_m, double freq_hz) const override;
    double rangeM(double loss_db, double freq_hz) const override;

  private:
    double _d0_m, _pl_d0_db, _exponent;
};

// FSPL = 20 log10(d) + 20 log10(f) - 147.55 (d in m, f in Hz); closer than 1 m it is the 1 m
// figure, so that a loss never turns into a gain.
class FreeSpacePathLoss final : public PathLossModel {
  public:
    double lossDb(double distance_m, double freq_hz) const override;
    double rangeM(double loss_db, double freq_hz) const override;
};

// The same loss at every distance.
class FixedPathLoss final : public PathLossModel {
  public:
    explicit FixedPathLoss(double loss_db) : _loss_db(loss_db) {}
    double lossDb(double, double) const override { return _loss_db; }
    double rangeM(double loss_db, double freq_hz) const override;

  private:
    double _loss_db;
};

std::unique_ptr<PathLossModel> makePathLoss(const Propagation &p);

}  // namespace quorrel
