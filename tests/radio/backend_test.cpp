// The simulated radio backend against a fake library: pin edges, reset line, SPI device.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <Arduino.h>
#include <GPIOPin.h>
#include <SPI.h>

#include "FakeKivra.h"
#include "idle.h"
#include "kivra_portduino.h"

namespace {

// The numbers the backend is expected to bind when the KIVRA_PIN_ variables are unset, as
// SetUpTestSuite leaves them.
constexpr pin_size_t NSS = 1, RESET = 2, BUSY = 3, DIO1 = 4;

int rising_edges = 0;
void onRise() {
    rising_edges++;
}

// An idle of 200 ms that returns in under 100 ms was cut short by a wake. The call consumes that
// wake, so a second call reports only a newer one.
bool wakePending() {
    unsigned long t0 = millis();
    velk_idle(200);
    return millis() - t0 < 100;
}

class BackendTest : public ::testing::Test {
  protected:
    // Runs once, so all cases share the backend and its pin state. The environment is cleared
    // before the backend starts, and the start must come before SetUp, which calls the pin
    // callback that kivra_open captured.
    static void SetUpTestSuite() {
        gpioInit();
        for (const char *v : {"KIVRA_PIN_NSS", "KIVRA_PIN_RESET", "KIVRA_PIN_BUSY",
                              "KIVRA_PIN_DIO1", "QUORREL_NODE_ID"}) {
            unsetenv(v);
        }
        native_radio_backend_init();
        attachInterrupt(DIO1, onRise, RISING);
    }

    void SetUp() override {
        // Each case starts with DIO1 low and seen, no pending wake and clean records.
        fake_kivra.pin(KIVRA_PIN_DIO1, 0);
        // A rise left over from the case before may read high in the first poll; the second then
        // sees the low. Either poll can fire onRise, so the counter is cleared only afterwards.
        gpioPoll();
        gpioPoll();
        velk_idle(1);
        rising_edges = 0;
        fake_kivra.transfers.clear();
        fake_kivra.resets = 0;
    }
};

TEST_F(BackendTest, BindsTheFourPinsSilently) {
    ASSERT_TRUE(gpioAnyBound());
    struct Case {
        pin_size_t number;
        const char *name;
    } cases[] = {{NSS, "NSS"}, {RESET, "RESET"}, {BUSY, "BUSY"}, {DIO1, "DIO1"}};
    for (const Case &c : cases) {
        ASSERT_NE(gpioPin(c.number), nullptr);
        EXPECT_STREQ(gpioPin(c.number)->getName(), c.name);
    }
    testing::internal::CaptureStdout();
    digitalWrite(NSS, LOW);
    digitalWrite(NSS, HIGH);
    pinMode(DIO1, INPUT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(BackendTest, APulseBetweenPollsFiresOnce) {
    // The line is low again by the time of the poll, so the edge is seen only if the callback has
    // remembered it.
    fake_kivra.pin(KIVRA_PIN_DIO1, 1);
    fake_kivra.pin(KIVRA_PIN_DIO1, 0);
    gpioPoll();
    EXPECT_EQ(rising_edges, 1);
    gpioPoll();
    gpioPoll();
    EXPECT_EQ(rising_edges, 1);
}

TEST_F(BackendTest, ThreeRisesBetweenPollsFireOnce) {
    // Rises are remembered but not counted: three before one poll still give a single interrupt.
    for (int i = 0; i < 3; i++) {
        fake_kivra.pin(KIVRA_PIN_DIO1, 1);
        fake_kivra.pin(KIVRA_PIN_DIO1, 0);
    }
    gpioPoll();
    gpioPoll();
    EXPECT_EQ(rising_edges, 1);
}

TEST_F(BackendTest, ARiseWhileTheLastReadingWasHighShowsLowThenHigh) {
    fake_kivra.pin(KIVRA_PIN_DIO1, 1);
    // digitalRead takes a sample as gpioPoll does, and fires the interrupt itself.
    EXPECT_EQ(digitalRead(DIO1), HIGH);
    EXPECT_EQ(rising_edges, 1);
    // The line is high at both readings, so comparing levels alone would miss this rise. One low
    // reading is put in between, and the high after it makes the second edge.
    fake_kivra.pin(KIVRA_PIN_DIO1, 0);
    fake_kivra.pin(KIVRA_PIN_DIO1, 1);
    // Uses up the wake of the rises above, so the one checked below can only come from the forced
    // low reading.
    velk_idle(1);
    EXPECT_EQ(digitalRead(DIO1), LOW);
    EXPECT_TRUE(wakePending()) << "the forced low asks for the next sample at once";
    EXPECT_EQ(digitalRead(DIO1), HIGH);
    EXPECT_EQ(rising_edges, 2);
    EXPECT_EQ(digitalRead(DIO1), HIGH) << "no new rise: the level as it is";
    EXPECT_EQ(rising_edges, 2);
}

TEST_F(BackendTest, ARiseWakesTheIdleLoopAFallDoesNot) {
    fake_kivra.pin(KIVRA_PIN_DIO1, 1);
    EXPECT_TRUE(wakePending());
    fake_kivra.pin(KIVRA_PIN_DIO1, 0);
    EXPECT_FALSE(wakePending());
    fake_kivra.pin(KIVRA_PIN_DIO1, 0);
    fake_kivra.pin(7, 1);
    EXPECT_FALSE(wakePending()) << "other pin codes are ignored";
}

TEST_F(BackendTest, BusyFollowsTheLibrary) {
    // The fake's busy_level stays 0 throughout, so a HIGH here must come from the level reported
    // through the callback.
    fake_kivra.pin(KIVRA_PIN_BUSY, 1);
    EXPECT_EQ(digitalRead(BUSY), HIGH);
    fake_kivra.pin(KIVRA_PIN_BUSY, 0);
    EXPECT_EQ(digitalRead(BUSY), LOW);
}

TEST_F(BackendTest, ResetLineResetsOnARisingWriteOnly) {
    // Before any write the line counts as high, so HIGH is no edge.
    struct Step {
        // The expected count is a running total over the steps. The line's state outlives a case,
        // so the first step holds only while no other case writes RESET.
        PinStatus write;
        int resets;
    } steps[] = {{HIGH, 0}, {HIGH, 0}, {LOW, 0}, {LOW, 0},
                 {HIGH, 1}, {HIGH, 1}, {LOW, 1}, {HIGH, 2}};
    for (const Step &s : steps) {
        digitalWrite(RESET, s.write);
        EXPECT_EQ(fake_kivra.resets, s.resets) << "after writing " << s.write;
    }
}

TEST_F(BackendTest, SpiTransfersReachTheChipWhole) {
    fake_kivra.reply = {0xA2};
    uint8_t frame[4] = {0x1D, 0x07, 0x40, 0x00};
    SPI.transfer(frame, sizeof(frame));
    ASSERT_EQ(fake_kivra.transfers.size(), 1u);
    EXPECT_EQ(fake_kivra.transfers[0], (std::vector<uint8_t>{0x1D, 0x07, 0x40, 0x00}));
    EXPECT_EQ(frame[3], 0xA2) << "the reply replaces the buffer";

    uint8_t in[3] = {1, 1, 1};
    // in starts as ones, so the 0xA2 found there afterwards was really clocked in.
    SPI.chip().transfer(nullptr, in, sizeof(in), true);
    ASSERT_EQ(fake_kivra.transfers.size(), 2u);
    EXPECT_EQ(fake_kivra.transfers[1], (std::vector<uint8_t>(3, 0))) << "no out buffer: zeros";
    EXPECT_EQ(in[0], 0xA2);

    const uint8_t out[2] = {0x80, 0x00};
    // The fake writes a reply byte for every byte sent, so the backend has to provide a buffer
    // when the caller passes none.
    EXPECT_EQ(SPI.chip().transfer(out, nullptr, sizeof(out), false), 0);
    EXPECT_EQ(fake_kivra.transfers.size(), 3u);
    // SetUp does not reset the reply, so it is cleared here for the cases that follow.
    fake_kivra.reply.clear();
}

TEST(EnvInt, Table) {
    // Only an unset or empty variable gives the default. Other text is read up to the first
    // character that is not part of a number, so "abc" gives 0 and not 42.
    struct Case {
        const char *value;  // null: unset
        int want;
    } cases[] = {{nullptr, 42}, {"", 42}, {"7", 7}, {"-3", -3}, {"12abc", 12}, {"abc", 0}};
    for (const Case &c : cases) {
        if (c.value) {
            setenv("TILVAR_TEST_ENVINT", c.value, 1);
        } else {
            unsetenv("TILVAR_TEST_ENVINT");
        }
        EXPECT_EQ(envInt("TILVAR_TEST_ENVINT", 42), c.want) << (c.value ? c.value : "(unset)");
    }
    unsetenv("TILVAR_TEST_ENVINT");
}

}  // namespace
