#include "quorrel/LinkShadowing.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorrel {

namespace {

// SplitMix64 (Steele, Lea, Flood 2014): a counter-based generator, so every link's draw
// depends on its inputs only.
uint64_t mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double unit(uint64_t h) {
    return (double(h >> 11) + 0.5) * 0x1.0p-53;  // (0, 1)
}

}  // namespace

double LinkShadowing::offsetDb(int from, int to) const {
    if (_sigma_db <= 0) return 0;
    uint64_t h = mix(_seed);
    h = mix(h ^ uint64_t(uint32_t(from)));
    h = mix(h ^ (uint64_t(uint32_t(to)) << 32) ^ 0x5bd1e995u);
    const double u1 = unit(h), u2 = unit(mix(h));
    // Box-Muller.
    const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
    return _sigma_db * std::clamp(z, -kCutSigmas, kCutSigmas);
}

}  // namespace quorrel
