#include <atomic>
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

// A wake must end an idle long before its time-out: the idles that a wake should end are given a
// minute, and the checks allow half of it, so a slow host never decides the outcome.
constexpr uint32_t kLongIdleMs = 60000;
constexpr long kEndedByWakeMs = kLongIdleMs / 2;

class IdleTest : public ::testing::Test {
  protected:
    void SetUp() override { velk_idle(1); }  // no wake left over from another case
};

TEST_F(IdleTest, AWakeBeforeIdleEndsItAtOnceAndIsConsumed) {
    velk_wake();
    EXPECT_LT(idleMs(kLongIdleMs), kEndedByWakeMs);
    EXPECT_GE(idleMs(200), 190) << "the next idle waits its full time";
}

TEST_F(IdleTest, SeveralWakesMergeIntoOne) {
    velk_wake();
    velk_wake();
    velk_wake();
    EXPECT_LT(idleMs(kLongIdleMs), kEndedByWakeMs);
    EXPECT_GE(idleMs(100), 90);
}

TEST_F(IdleTest, IdleZeroLeavesTheWakePending) {
    velk_wake();
    EXPECT_LT(idleMs(0), kEndedByWakeMs);
    EXPECT_LT(idleMs(kLongIdleMs), kEndedByWakeMs) << "still pending after idle(0)";
}

TEST_F(IdleTest, AWakeFromAnotherThreadEndsALongIdle) {
    std::atomic<bool> woken{false};
    auto t0 = Clock::now();
    std::thread waker([&woken] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        woken = true;
        velk_wake();
    });
    velk_idle(kLongIdleMs);
    long ms = elapsedMs(t0);
    EXPECT_TRUE(woken.load()) << "the idle ended before anything woke it";
    waker.join();
    EXPECT_GE(ms, 100);
    EXPECT_LT(ms, kEndedByWakeMs);
}

}  // namespace
