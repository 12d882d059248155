/*
 * Checks what a board inherits for functions it does not override, how a clock hands out unique
 * seconds, and which integers a random generator returns. PlainBoard gives fixed answers and
 * leaves the asserted functions to its base, so a changed default shows up here. SetClock keeps
 * its time in a plain field that the test moves by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "FakeRng.h"
#include "Tilvar.h"

namespace {

class PlainBoard : public mesh::MainBoard {
  public:
    uint16_t getBattMilliVolts() override { return 0; }
    const char *getManufacturerName() const override { return "plain"; }
    void reboot() override {}
    void idle(uint32_t) override {}
    uint8_t getStartupReason() const override { return 0; }
};

class SetClock : public mesh::RTCClock {
  public:
    uint32_t now = 0;
    uint32_t getCurrentTime() override { return now; }
    void setCurrentTime(uint32_t t) override { now = t; }
};

}  // namespace

TEST(MainBoard, BaseDefaults) {
    PlainBoard b;
    EXPECT_TRUE(std::isnan(b.getMCUTemperature()));
    EXPECT_STREQ(b.getResetReasonString(3), "Not available");
    EXPECT_STREQ(b.getShutdownReasonString(3), "Not available");
    EXPECT_FALSE(b.setAdcMultiplier(2.0f));
    EXPECT_EQ(b.getAdcMultiplier(), 0.0f);
    EXPECT_EQ(b.getIRQGpio(), 0xFFFFFFFFu);
    char buf[4] = "abc";
    EXPECT_FALSE(b.getBootloaderVersion(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "abc");
    EXPECT_FALSE(b.setLoRaFemLnaEnabled(true));
    EXPECT_FALSE(b.canControlLoRaFemLna());
    EXPECT_FALSE(b.isLoRaFemLnaEnabled());
    EXPECT_FALSE(b.setLoRaFemPaGainEnabled(true));
    EXPECT_FALSE(b.canControlLoRaFemPaGain());
    EXPECT_FALSE(b.isLoRaFemPaGainEnabled());
    EXPECT_FALSE(b.isExternalPowered());
}

TEST(RTCClock, UniqueTimeIncreasesWithinASecond) {
    SetClock c;
    c.now = 1000;
    EXPECT_EQ(c.getCurrentTimeUnique(), 1000u);
    EXPECT_EQ(c.getCurrentTimeUnique(), 1001u);
    EXPECT_EQ(c.getCurrentTimeUnique(), 1002u);
    // The clock moves on, but 1002 has already been handed out, so the next result is 1003, one
    // past the last result rather than the reading of 1001.
    c.now = 1001;
    EXPECT_EQ(c.getCurrentTimeUnique(), 1003u);
    c.now = 5000;
    EXPECT_EQ(c.getCurrentTimeUnique(), 5000u);
}

TEST(RNG, NextIntStaysInHalfOpenRange) {
    FakeRng rng;
    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; i++) {
        uint32_t v = rng.nextInt(1, 4);
        EXPECT_GE(v, 1u);
        EXPECT_LT(v, 4u);
        seen.insert(v);
        EXPECT_LT(rng.nextInt(0, 5), 5u);
    }
    // 1, 2 and 3 must each have turned up, so a generator that misses an end of the range fails
    // too.
    EXPECT_EQ(seen.size(), 3u);
}
