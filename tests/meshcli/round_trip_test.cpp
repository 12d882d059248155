// Resend timing: a resend must wait out the longest round trip along the route.
#include <gtest/gtest.h>

#include "RoundTrip.h"

namespace meshcli {
namespace {

TEST(RoundTrip, GrowsWithHopsAndFloodWaits) {
    RoundTrip near{0, true, 400, 400};
    RoundTrip far{3, true, 400, 400};
    RoundTrip far_direct{3, false, 400, 400};
    // A neighbour: two frames, their handling and the repeater's 300 ms.
    EXPECT_EQ(near.maxMs(), 2 * (400 + 50) + 300u);
    // Three relays each way: four frames and three relay waits of up to 5 x 200 ms.
    EXPECT_EQ(far.maxMs(), 2 * (4 * 450 + 3 * 1000) + 300u);
    EXPECT_LT(far_direct.maxMs(), far.maxMs());
}

TEST(RoundTrip, AttemptWindow) {
    struct Case {
        const char *name;
        uint64_t timeout_ms;
        int attempts;
        RoundTrip trip;
        uint64_t window_ms;
    } cases[] = {
        // A neighbour answers well inside the share: the time-out is shared out.
        {"neighbour, default time-out", 6000, 3, {0, true, 400, 400}, 2000},
        // Three hops by flood: the 7.5 s share would resend just as the answer comes back.
        {"three-hop flood login", 30000, 4, {3, true, 400, 400}, 9900 + 2475},
        // The margin is at least half a second.
        {"short trip", 1000, 1, {0, false, 10, 10}, 1000},
        {"short trip, many attempts", 1000, 4, {0, false, 10, 10}, 420 + 500},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(attemptWindowMs(c.timeout_ms, c.attempts, c.trip), c.window_ms) << c.name;
        EXPECT_GT(attemptWindowMs(c.timeout_ms, c.attempts, c.trip), c.trip.maxMs()) << c.name;
    }
}

TEST(RoundTrip, GuardedIsTheLongestTripWithItsMargin) {
    struct Case {
        const char *name;
        RoundTrip trip;
        uint64_t guarded_ms;
    } cases[] = {
        // A quarter over the trip once that exceeds two seconds; half a second below.
        {"three-hop flood login", {3, true, 400, 400}, 9900 + 2475},
        {"neighbour", {0, true, 400, 400}, 1200 + 500},
        {"tiny frames", {0, false, 10, 10}, 420 + 500},
    };
    for (const Case &c : cases) EXPECT_EQ(guardedMs(c.trip), c.guarded_ms) << c.name;
}

}  // namespace
}  // namespace meshcli
