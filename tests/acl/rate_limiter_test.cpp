#include <gtest/gtest.h>

#include <cstdint>

#include "RateLimiter.h"

namespace {

constexpr uint32_t T0 = 1700000000;

TEST(RateLimiter, FifthCallInWindowIsRefusedUntilTheWindowEnds) {
    RateLimiter limiter(4, 180);
    for (uint32_t i = 0; i < 4; i++) EXPECT_TRUE(limiter.allow(T0 + i)) << "call " << i;
    EXPECT_FALSE(limiter.allow(T0 + 4));
    EXPECT_FALSE(limiter.allow(T0 + 179));
    // The window is measured from its first call, not from the last refused one.
    EXPECT_TRUE(limiter.allow(T0 + 180));
    EXPECT_TRUE(limiter.allow(T0 + 181));
}

TEST(RateLimiter, RefusedCallsCountInTheWindow) {
    RateLimiter limiter(2, 10);
    EXPECT_TRUE(limiter.allow(T0));
    EXPECT_TRUE(limiter.allow(T0 + 1));
    EXPECT_FALSE(limiter.allow(T0 + 2));
    // New window at T0 + 10: two more, then refused again.
    EXPECT_TRUE(limiter.allow(T0 + 10));
    EXPECT_TRUE(limiter.allow(T0 + 19));
    EXPECT_FALSE(limiter.allow(T0 + 19));
    EXPECT_TRUE(limiter.allow(T0 + 20));
}

TEST(RateLimiter, LongBurstStaysRefused) {
    RateLimiter limiter(4, 180);
    for (int i = 0; i < 4; i++) limiter.allow(T0);
    // More refused calls than the 16-bit count holds: it must not wrap back to allowing.
    for (int i = 0; i < 70000; i++) ASSERT_FALSE(limiter.allow(T0 + 1)) << "call " << i;
    EXPECT_TRUE(limiter.allow(T0 + 180));
}

TEST(RateLimiter, WindowSpanningTheClockWrap) {
    RateLimiter limiter(1, 180);
    EXPECT_TRUE(limiter.allow(0xFFFFFFF0u));
    EXPECT_FALSE(limiter.allow(0x00000010u));  // 32 s later, across the wrap
    EXPECT_TRUE(limiter.allow(0x000000A4u));   // 180 s after the window's start
}

TEST(RateLimiter, ClockSetBackStartsANewWindow) {
    RateLimiter limiter(1, 180);
    EXPECT_TRUE(limiter.allow(T0));
    EXPECT_FALSE(limiter.allow(T0 + 1));
    // Set back by a day: refusing until T0 + 180 came round again would lock queries out.
    EXPECT_TRUE(limiter.allow(T0 - 86400));
    EXPECT_FALSE(limiter.allow(T0 - 86399));
}

}  // namespace
