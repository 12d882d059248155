// PinLevel: the BUSY handshake's wait ends when another thread reports the level, and is
// bounded when nobody does.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "PinLevel.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(PinLevel, AReachedLevelReturnsAtOnce) {
    // With a time-out of 0 only a level that is already there can succeed. The 7 shows that any
    // non-zero level counts as high.
    struct Case {
        int level;
        bool high;
    } cases[] = {{0, false}, {1, true}, {7, true}};
    for (const Case &c : cases) {
        PinLevel pin(c.level);
        EXPECT_TRUE(pin.waitFor(c.high, 0)) << "level " << c.level;
    }
}

TEST(PinLevel, AReportFromAnotherThreadEndsTheWait) {
    PinLevel pin(1);
    std::thread reporter([&pin] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pin.set(0);
    });
    // EXPECT rather than ASSERT: returning before the join would destroy a running thread's
    // object, which ends the process.
    EXPECT_TRUE(pin.waitFor(false, 5000));
    EXPECT_EQ(pin.get(), 0);
    reporter.join();
}

TEST(PinLevel, TheWaitIsBounded) {
    PinLevel pin(1);
    Clock::time_point t0 = Clock::now();
    // Nobody reports a level here, so only the time-out can end the wait, and not before the full
    // 30 ms.
    EXPECT_FALSE(pin.waitFor(false, 30));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(30));
}

TEST(PinLevel, AnUnchangedReportWakesNobodyAndKeepsWaiting) {
    PinLevel pin(1);
    std::thread reporter([&pin] {
        // Repeats the current level, so the wait must last until the 0 that follows.
        pin.set(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pin.set(0);
    });
    EXPECT_TRUE(pin.waitFor(false, 5000));
    reporter.join();
}

}  // namespace
