#include "RoundTrip.h"

#include <algorithm>

namespace meshcli {

namespace {

constexpr double FLOOD_RELAY_FACTOR = 0.5;
constexpr double DIRECT_RELAY_FACTOR = 0.3;
constexpr int RELAY_SLOTS = 5;
// The repeater answers requests and logins 300 ms after it took them.
constexpr uint64_t ANSWER_DELAY_MS = 300;
// Reception, processing and the radio's turnaround, per transmission.
constexpr uint64_t PER_FRAME_MS = 50;
// Margin over the longest round trip: a quarter, and at least half a second.
constexpr uint64_t MARGIN_MIN_MS = 500;

uint64_t oneWay(int hops, uint32_t air_ms, double factor) {
    uint64_t frames = uint64_t(hops) + 1;
    uint64_t relay_wait = uint64_t(double(air_ms) * factor) * RELAY_SLOTS;
    return frames * (air_ms + PER_FRAME_MS) + uint64_t(hops) * relay_wait;
}

}  // namespace

uint64_t RoundTrip::maxMs() const {
    int h = std::max(0, hops);
    double factor = flood ? FLOOD_RELAY_FACTOR : DIRECT_RELAY_FACTOR;
    return oneWay(h, request_air_ms, factor) + ANSWER_DELAY_MS + oneWay(h, reply_air_ms, factor);
}

uint64_t guardedMs(const RoundTrip &trip) {
    uint64_t trip_ms = trip.maxMs();
    return trip_ms + std::max(MARGIN_MIN_MS, trip_ms / 4);
}

uint64_t attemptWindowMs(uint64_t timeout_ms, int attempts, const RoundTrip &trip) {
    uint64_t share = timeout_ms / uint64_t(std::max(1, attempts));
    return std::max(share, guardedMs(trip));
}

}  // namespace meshcli
