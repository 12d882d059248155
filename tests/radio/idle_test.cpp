#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "idle.h"

namespace {

using Clock = std::chrono::steady_clock;

long elapsedMs(Clock::time_point since) {
    return long(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

long idleMs(uint32_t max_ms) {
    auto t0 = Clock::now();
    velk_idle(max_ms);
    return elapsedMs(t0);
}

class IdleTest : public ::testing::Test {
  protected:
    void SetUp() override { velk_idle(1); }  // no wake left over from another case
};

TEST_F(IdleTest, AWakeBeforeIdleEndsItAtOnceAndIsConsumed) {
    velk_wake();
    EXPECT_LT(idleMs(1000), 50);
    EXPECT_GE(idleMs(200), 190) << "the next idle waits its full time";
}

TEST_F(IdleTest, SeveralWakesMergeIntoOne) {
    velk_wake();
    velk_wake();
    velk_wake();
    EXPECT_LT(idleMs(1000), 50);
    EXPECT_GE(idleMs(100), 90);
}

TEST_F(IdleTest, IdleZeroLeavesTheWakePending) {
    velk_wake();
    EXPECT_LT(idleMs(0), 50);
    EXPECT_LT(idleMs(1000), 50) << "still pending after idle(0)";
}

TEST_F(IdleTest, AWakeFromAnotherThreadEndsALongIdleWithinAFewMs) {
    auto t0 = Clock::now();
    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        velk_wake();
    });
    velk_idle(5000);
    long ms = elapsedMs(t0);
    waker.join();
    EXPECT_GE(ms, 95);
    EXPECT_LT(ms, 150);
}

}  // namespace
