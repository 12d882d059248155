// LinkShadowing: a static shadowing offset per directed link, Normal(0, sigma), drawn from the
// run's seed and the two node numbers alone, so that a link keeps its offset for the whole run,
// the two directions of a link differ (real links are asymmetric), and the same seed gives the
// same world whatever order the stations join in. Offsets are cut at five sigma, which bounds
// the range a node can reach (and costs nothing measurable: 6e-7 of the draws).
#pragma once

#include <cstdint>

namespace quorrel {

class LinkShadowing {
  public:
    static constexpr double kCutSigmas = 5.0;

    LinkShadowing(uint64_t seed, double sigma_db) : _seed(seed), _sigma_db(sigma_db) {}
    // Added to the path loss of the link from -> to, dB.
    double offsetDb(int from, int to) const;
    double sigmaDb() const { return _sigma_db; }

  private:
    uint64_t _seed;
    double _sigma_db;
};

}  // namespace quorrel
