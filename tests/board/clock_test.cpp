// Wall clock offsets and the operating system's random source.
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

#include <gtest/gtest.h>

#include "GetrandomRNG.h"
#include "PortduinoRTCClock.h"

namespace {

// The host clock held still, so a test decides when it moves.
class HeldClock : public PortduinoRTCClock {
  public:
    // Tests move this by hand; the offset arithmetic under test stays that of the real class.
    int64_t host = 1700000000;

  protected:
    int64_t hostSeconds() override { return host; }
};

}  // namespace

TEST(PortduinoRTCClock, StartsAtHostTime) {
    HeldClock clock;
    EXPECT_EQ(clock.getCurrentTime(), 1700000000u);

    PortduinoRTCClock real;
    int64_t now = int64_t(std::time(nullptr));
    // The two clocks are read one after the other, so a second may tick over between them; the
    // tolerance absorbs that.
    EXPECT_NEAR(double(real.getCurrentTime()), double(now), 2.0);
}

// The set time is kept as an offset from the host clock. A time earlier than the host's needs a
// negative offset, here -100000000, and the sum is reduced to 32 bits: 4294967295 + 5 wraps to 4.
TEST(PortduinoRTCClock, SetTimeIsKeptAndAdvancesWithTheHost) {
    struct Case {
        const char *name;
        uint32_t set;
        uint32_t five_seconds_later;
    } cases[] = {
        {"host time", 1700000000u, 1700000005u},
        {"later than host", 1800000000u, 1800000005u},
        {"earlier than host", 1600000000u, 1600000005u},
        {"zero", 0u, 5u},
        {"last second of u32", 0xFFFFFFFFu, 4u},
    };
    for (const Case &c : cases) {
        HeldClock clock;
        clock.setCurrentTime(c.set);
        EXPECT_EQ(clock.getCurrentTime(), c.set) << c.name;
        clock.host += 5;
        EXPECT_EQ(clock.getCurrentTime(), c.five_seconds_later) << c.name;
        // A new setting replaces the offset rather than adding to it.
        clock.setCurrentTime(1234567890u);
        EXPECT_EQ(clock.getCurrentTime(), 1234567890u) << c.name;
    }
}

TEST(GetrandomRNG, FillsExactlyTheRequestedBytes) {
    GetrandomRNG rng;
    for (size_t size : {size_t(0), size_t(1), size_t(32), size_t(257), size_t(1) << 20}) {
        // Sixteen bytes of 0xA5 on either side of the requested range act as guards. Size 0 is a
        // valid request and must change nothing.
        std::vector<uint8_t> buf(size + 32, 0xA5);
        rng.random(buf.data() + 16, size);
        for (size_t i = 0; i < 16; i++) {
            EXPECT_EQ(buf[i], 0xA5) << size;
            EXPECT_EQ(buf[16 + size + i], 0xA5) << size;
        }
        // A random byte equals 0xA5 about once in 256, so some matches are normal. The limit, 8
        // for 32 bytes, is loose enough for chance but catches a large part left unfilled. Smaller
        // sizes say too little to be judged.
        if (size >= 32) {
            size_t untouched = 0;
            for (size_t i = 0; i < size; i++) untouched += buf[16 + i] == 0xA5;
            EXPECT_LT(untouched, size / 8 + 4) << size;
        }
    }
    uint8_t a[32], b[32];
    rng.random(a, sizeof(a));
    rng.random(b, sizeof(b));
    EXPECT_NE(std::vector<uint8_t>(a, a + 32), std::vector<uint8_t>(b, b + 32));
}

namespace {

// A system that hands out three bytes at a time and is interrupted on every other call.
class GrudgingRNG : public GetrandomRNG {
  public:
    // Counts calls to give() from either source; the odd ones fail with EINTR, starting with the
    // second.
    int calls = 0;
    uint8_t next = 0;
    bool system_missing = false;
    bool device_missing = false;

  protected:
    // ENOSYS is what a kernel without the call reports; the generator is then expected to turn to
    // deviceRandom().
    ssize_t systemRandom(uint8_t *dest, size_t size) override {
        if (system_missing) {
            errno = ENOSYS;
            return -1;
        }
        return give(dest, size);
    }
    ssize_t deviceRandom(uint8_t *dest, size_t size) override {
        if (device_missing) {
            errno = ENOENT;
            return -1;
        }
        return give(dest, size);
    }

  private:
    ssize_t give(uint8_t *dest, size_t size) {
        if (calls++ % 2 == 1) {
            errno = EINTR;
            return -1;
        }
        size_t n = size < 3 ? size : 3;
        // Bytes count up across calls, so a gap, a repeat or a wrong write position shows in the
        // result.
        for (size_t i = 0; i < n; i++) dest[i] = next++;
        return ssize_t(n);
    }
};

}  // namespace

// Twenty bytes take seven deliveries, six of 3 and one of 2, with six interruptions between them.
// Both sources must resume where the last delivery ended.
TEST(GetrandomRNG, KeepsAskingAfterShortResultsAndInterruptions) {
    for (bool system_missing : {false, true}) {
        GrudgingRNG rng;
        rng.system_missing = system_missing;
        uint8_t buf[20];
        rng.random(buf, sizeof(buf));
        for (size_t i = 0; i < sizeof(buf); i++) EXPECT_EQ(buf[i], i) << system_missing;
    }
}

TEST(GetrandomRNGDeathTest, NoRandomSourceAtAllEndsTheProcess) {
    // The threadsafe style runs the test program anew for the child instead of continuing from a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            GrudgingRNG rng;
            rng.system_missing = true;
            rng.device_missing = true;
            uint8_t buf[4];
            rng.random(buf, sizeof(buf));
        },
        testing::ExitedWithCode(1), "random: no random source");
}
