// The clock seam: every time read and wait of the platform (Arduino time calls, the idle
// routine, the BUSY wait) goes through the installed clock, and the real clock keeps the
// idle routine's rules about pending wakes.
#include <gtest/gtest.h>

#include <Arduino.h>

#include <clock/Clock.h>

#include <string>
#include <vector>

#include "PinLevel.h"
#include "idle.h"

namespace {

// A clock whose time moves only when someone waits on it, as simulated time does.
class StepClock final : public tilvar::Clock {
  public:
    uint64_t now = 1000000;
    bool wake_pending = false;
    std::vector<std::string> calls;

    uint64_t nowUs() override { return now; }
    int64_t unixSeconds() override { return 1767225600 + int64_t(now / 1000000); }
    void idleUntil(uint64_t deadline_us) override {
        calls.push_back("idle " + std::to_string(deadline_us - now));
        if (deadline_us <= now) return;
        if (wake_pending) {
            wake_pending = false;
            return;
        }
        now = deadline_us;
    }
    void wake() override {
        calls.push_back("wake");
        wake_pending = true;
    }
    void sleepUntil(uint64_t deadline_us) override {
        calls.push_back("sleep " + std::to_string(deadline_us - now));
        if (deadline_us > now) now = deadline_us;
    }
    void waitWord(const std::atomic<int> &, int, uint64_t deadline_us) override {
        calls.push_back("word " + std::to_string(deadline_us - now));
        now = deadline_us;
    }
    void notifyWord(const std::atomic<int> &) override { calls.push_back("notify"); }
};

class ClockSeamTest : public ::testing::Test {
  protected:
    void SetUp() override { tilvar::installClock(&fake); }
    void TearDown() override { tilvar::installClock(nullptr); }
    StepClock fake;
};

TEST_F(ClockSeamTest, ArduinoTimeReadsAndWaitsThroughTheClock) {
    struct Case {
        const char *what;
        void (*run)();
        const char *call;
        uint64_t advanced_us;
    } cases[] = {
        {"delay", [] { delay(250); }, "sleep 250000", 250000},
        {"delayMicroseconds", [] { delayMicroseconds(37); }, "sleep 37", 37},
        {"yield", [] { yield(); }, "sleep 50", 50},
        {"velk_idle", [] { velk_idle(5000); }, "idle 5000000", 5000000},
    };
    for (const Case &c : cases) {
        fake.calls.clear();
        const uint64_t before = fake.now;
        c.run();
        ASSERT_EQ(fake.calls.size(), 1u) << c.what;
        EXPECT_EQ(fake.calls[0], c.call) << c.what;
        EXPECT_EQ(fake.now - before, c.advanced_us) << c.what;
    }
    fake.now = 12345678;
    EXPECT_EQ(millis(), 12345ul);
    EXPECT_EQ(micros(), 12345678ul);
}

TEST_F(ClockSeamTest, IdleRulesHoldOverAnyClock) {
    velk_idle(0);
    EXPECT_TRUE(fake.calls.empty()) << "idle(0) does not even ask the clock";
    velk_wake();
    EXPECT_TRUE(fake.wake_pending);
    const uint64_t before = fake.now;
    velk_idle(1000);
    EXPECT_EQ(fake.now, before) << "a pending wake ends the idle at once";
    velk_idle(0xFFFFFFFFu);
    EXPECT_EQ(fake.calls.back(), "idle " + std::to_string(uint64_t(INT32_MAX) * 1000))
        << "idle times beyond a signed 32-bit count wait that long";
}

// A pin wait over a clock that, like a grant, brings the chip's BUSY release while it waits.
class ReleasingClock final : public tilvar::Clock {
  public:
    StepClock *inner = nullptr;
    PinLevel *pin = nullptr;  // lowered 126 us into the first wait; null: never
    uint64_t nowUs() override { return inner->nowUs(); }
    int64_t unixSeconds() override { return inner->unixSeconds(); }
    void idleUntil(uint64_t d) override { inner->idleUntil(d); }
    void wake() override { inner->wake(); }
    void sleepUntil(uint64_t d) override { inner->sleepUntil(d); }
    void waitWord(const std::atomic<int> &w, int seen, uint64_t d) override {
        if (pin == nullptr) {
            inner->waitWord(w, seen, d);
            return;
        }
        inner->calls.push_back("word " + std::to_string(d - inner->now));
        inner->now += 126;
        pin->set(0);
        pin = nullptr;
    }
    void notifyWord(const std::atomic<int> &w) override { inner->notifyWord(w); }
};

TEST_F(ClockSeamTest, ThePinWaitFollowsTheClock) {
    ReleasingClock clock;
    clock.inner = &fake;
    tilvar::installClock(&clock);
    PinLevel busy(1);
    clock.pin = &busy;
    const uint64_t t0 = fake.now;
    EXPECT_TRUE(busy.waitFor(false, 10));
    EXPECT_EQ(fake.now - t0, 126u) << "the wait ends when the level comes";
    EXPECT_EQ(fake.calls.front(), "word 10000");

    PinLevel stuck(1);
    const uint64_t t1 = fake.now;
    EXPECT_FALSE(stuck.waitFor(false, 3));
    EXPECT_EQ(fake.now - t1, 3000u) << "and at its deadline on the clock's time otherwise";
}

TEST(RealClock, PendingWakesFollowTheIdleRules) {
    tilvar::Clock &real = tilvar::realClock();
    EXPECT_EQ(&tilvar::clock(), &real) << "nothing installed: the real clock";
    real.idleUntil(real.nowUs() + 1000);  // drain a wake left by another case
    real.wake();
    real.idleUntil(real.nowUs());  // a deadline that has come leaves the wake pending
    const uint64_t t0 = real.nowUs();
    real.idleUntil(t0 + 60000000);
    EXPECT_LT(real.nowUs() - t0, 60000000u) << "the pending wake ended the idle";
    EXPECT_GT(real.unixSeconds(), 1700000000);
}

}  // namespace
