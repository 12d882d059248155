#pragma once

// How long a repeater's answer may take to come back, from the route and the frames'
// airtime, so that a request is resent only once its answer can no longer be on the way: a
// resend transmitted while the answer arrives would deafen the station to it.

#include <cstdint>

namespace meshcli {

struct RoundTrip {
    // Relays between us and the repeater (0: a neighbour), each way.
    int hops = 0;
    // Flooded frames wait up to 5 x airtime x 0.5 at each relay, direct ones 5 x 0.3 (the
    // repeater's default relay factors).
    bool flood = false;
    uint32_t request_air_ms = 0;
    uint32_t reply_air_ms = 0;

    // The longest the answer should take: every transmission of the request and of the
    // reply, every relay's longest wait and the repeater's own delay before it answers.
    uint64_t maxMs() const;
};

// The longest round trip with a margin: how long one send must be given.
uint64_t guardedMs(const RoundTrip &trip);

// The wait between two sends of one request: the time-out shared out among the attempts,
// but never shorter than the longest round trip with a margin. Fewer attempts then fit.
uint64_t attemptWindowMs(uint64_t timeout_ms, int attempts, const RoundTrip &trip);

}  // namespace meshcli
