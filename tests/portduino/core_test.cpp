// Time, randomness, pins and the SPI bus of the core.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include <Arduino.h>
#include <GPIOPin.h>
#include <SPI.h>

namespace {

TEST(Random, StaysInBounds) {
    struct Case {
        // The upper bound is exclusive, so {5, 6} can only give 5. The last row spans exactly
        // LONG_MAX, the widest range whose size still fits a long.
        long min, max;
    } cases[] = {{0, 256}, {5, 6}, {-10, 10}, {LONG_MIN / 2, LONG_MAX / 2}};
    // A fixed seed makes a failure repeatable.
    randomSeed(7);
    for (const Case &c : cases) {
        for (int i = 0; i < 2000; i++) {
            long r = random(c.min, c.max);
            ASSERT_GE(r, c.min) << c.min << ".." << c.max;
            ASSERT_LT(r, c.max) << c.min << ".." << c.max;
        }
    }
}

TEST(Random, EmptyRangeGivesTheMinimum) {
    EXPECT_EQ(random(5, 5), 5);
    // A reversed range is treated like an empty one: the minimum comes back, and there is no
    // division by a zero or negative span.
    EXPECT_EQ(random(9, 3), 9);
    EXPECT_EQ(random(0), 0);
}

TEST(Random, SeedRepeatsTheSequence) {
    std::vector<long> a, b;
    randomSeed(1234);
    for (int i = 0; i < 8; i++) a.push_back(random(0, 1000000));
    randomSeed(1234);
    for (int i = 0; i < 8; i++) b.push_back(random(0, 1000000));
    EXPECT_EQ(a, b);
}

TEST(Time, MillisAndMicrosAreMonotonicAndAgree) {
    unsigned long last_ms = millis();
    unsigned long last_us = micros();
    for (int i = 0; i < 1000; i++) {
        unsigned long ms = millis();
        unsigned long us = micros();
        ASSERT_GE(ms, last_ms);
        ASSERT_GE(us, last_us);
        last_ms = ms;
        last_us = us;
    }
    delay(3);
    // This holds only if both clocks count from the same start: microseconds cut down to
    // milliseconds must have moved on by the delay from the last millis() value.
    EXPECT_GE(micros() / 1000, last_ms + 3);
}

// A pin whose hardware level the test sets.
class ScriptedPin : public GPIOPin {
  public:
    explicit ScriptedPin(pin_size_t n) : GPIOPin(n, "scripted") { setSilent(); }
    PinStatus level = LOW;
    // Counts hardware samples, so a test can tell whether a poll touched the pin at all.
    int reads = 0;

  protected:
    PinStatus readPinHardware() override {
        reads++;
        return level;
    }
};

// Handlers are plain functions without an argument, so the count has to live outside the test;
// SetUp resets it.
int handler_calls = 0;
void countCall() {
    handler_calls++;
}

class PinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gpioInit();
        handler_calls = 0;
    }
    // The tests bind pins that are local variables and already destroyed by now. Resetting the
    // table keeps it from holding pointers to them in the next test.
    void TearDown() override { gpioInit(); }
};

TEST_F(PinTest, RisingHandlerRunsOncePerLowToHigh) {
    ScriptedPin pin(4);
    ASSERT_TRUE(gpioBind(&pin));
    attachInterrupt(4, countCall, RISING);
    // Levels seen at successive polls, and the handler count after each.
    struct Step {
        PinStatus level;
        int calls;
    } steps[] = {{LOW, 0}, {HIGH, 1}, {HIGH, 1}, {LOW, 1}, {LOW, 1}, {HIGH, 2}, {LOW, 2}};
    // The pin is low when the handler is attached, so the first poll is no edge. Staying high does
    // not count again; the line has to go low before it can rise once more.
    for (const Step &s : steps) {
        pin.level = s.level;
        gpioPoll();
        EXPECT_EQ(handler_calls, s.calls) << "after a poll at level " << s.level;
    }
}

TEST_F(PinTest, ReadsByTheDriverAlsoDispatchEdges) {
    ScriptedPin pin(7);
    gpioBind(&pin);
    attachInterrupt(7, countCall, RISING);
    pin.level = HIGH;
    // The read itself sees low turn to high and runs the handler. It also stores the new level, so
    // the poll that follows finds no change and the edge is not reported twice.
    EXPECT_EQ(digitalRead(7), HIGH);
    EXPECT_EQ(handler_calls, 1);
    gpioPoll();
    EXPECT_EQ(handler_calls, 1);
}

TEST_F(PinTest, OnlyEdgesAfterAttachCount) {
    ScriptedPin pin(3);
    gpioBind(&pin);
    // The level is raised before attaching, so attachInterrupt must take the present level as its
    // starting point.
    pin.level = HIGH;
    attachInterrupt(3, countCall, RISING);
    gpioPoll();
    EXPECT_EQ(handler_calls, 0) << "a line already high at attach is no edge";
    detachInterrupt(3);
    pin.level = LOW;
    gpioPoll();
    pin.level = HIGH;
    int reads = pin.reads;
    gpioPoll();
    EXPECT_EQ(handler_calls, 0);
    EXPECT_EQ(pin.reads, reads) << "pins without a handler are not sampled by the poll";
}

TEST_F(PinTest, FallingAndChange) {
    ScriptedPin a(10), b(11);
    gpioBind(&a);
    gpioBind(&b);
    // Lambdas passed as plain function pointers cannot capture, hence statics. They outlive the
    // test, so they are zeroed separately in case it runs again.
    static int falls, changes;
    falls = changes = 0;
    // Both lines start high, so the first low of the loop is already an edge: four levels give two
    // falls and four changes.
    a.level = b.level = HIGH;
    attachInterrupt(
        10, [] { falls++; }, FALLING);
    attachInterrupt(
        11, [] { changes++; }, CHANGE);
    for (PinStatus l : {LOW, HIGH, LOW, HIGH}) {
        a.level = b.level = l;
        gpioPoll();
    }
    EXPECT_EQ(falls, 2);
    EXPECT_EQ(changes, 4);
}

TEST_F(PinTest, BindingAndPlainPins) {
    EXPECT_FALSE(gpioAnyBound());
    EXPECT_EQ(digitalRead(5), HIGH) << "a fresh pin is a pulled-up input";
    pinMode(5, OUTPUT);
    digitalWrite(5, LOW);
    EXPECT_EQ(digitalRead(5), LOW);
    EXPECT_EQ(digitalRead(200), LOW) << "no slot, no crash";
    digitalWrite(200, HIGH);

    // Slots run from 0 to 63, so 64 is the first number refused and 63 the last one accepted. A
    // refused bind must leave no trace in the table.
    ScriptedPin out_of_range(64);
    EXPECT_FALSE(gpioBind(&out_of_range));
    EXPECT_FALSE(gpioBind(nullptr));
    EXPECT_FALSE(gpioAnyBound());
    ScriptedPin ok(63);
    EXPECT_TRUE(gpioBind(&ok));
    EXPECT_TRUE(gpioAnyBound());
    EXPECT_EQ(gpioPin(63), &ok);
}

// Rises after a number of samples, as a line changed by someone else would.
class RisingLaterPin : public GPIOPin {
  public:
    RisingLaterPin(pin_size_t n, int low_reads) : GPIOPin(n, "later"), low_reads(low_reads) {
        setSilent();
    }
    int low_reads;

  protected:
    // Low for the first low_reads samples and high from then on, also once the counter has gone
    // below zero.
    PinStatus readPinHardware() override { return low_reads-- > 0 ? LOW : HIGH; }
};

TEST_F(PinTest, WaitingForALevelSamplesUntilItComes) {
    // With a time-out of 0 the level is still sampled once, so a line that is already high
    // succeeds. The row with 1 << 30 low samples can only end by its time-out.
    struct Case {
        int low_reads;
        uint32_t timeout_ms;
        bool reached;
    } cases[] = {{0, 0, true}, {3, 1000, true}, {1 << 30, 5, false}};
    for (const Case &c : cases) {
        RisingLaterPin pin(9, c.low_reads);
        gpioBind(&pin);
        EXPECT_EQ(gpioWaitForLevel(9, HIGH, c.timeout_ms), c.reached)
            << c.low_reads << " low samples, " << c.timeout_ms << " ms";
        // The pin is destroyed at the end of this pass, so it has to leave the table first.
        gpioInit();
    }
    EXPECT_FALSE(gpioWaitForLevel(200, LOW, 1000)) << "no slot, no wait";
}

// Records every transaction.
class RecordingChip : public SPIChip {
  public:
    // Null buffers are allowed: without output the frame is recorded as zeros, and without input
    // no reply is written. The output is copied before the reply is stored, because an in-place
    // transfer uses one buffer for both.
    int transfer(const uint8_t *out, uint8_t *in, size_t len, bool deassert) override {
        std::vector<uint8_t> sent(len, 0);
        if (out) std::copy(out, out + len, sent.begin());
        frames.push_back(sent);
        deasserts.push_back(deassert);
        if (in) {
            for (size_t i = 0; i < len; i++) in[i] = uint8_t(0xA0 + i);
        }
        return 0;
    }
    void beginTransaction(uint32_t clock_hz) override { clock = clock_hz; }
    std::vector<std::vector<uint8_t>> frames;
    std::vector<bool> deasserts;
    uint32_t clock = 0;
};

TEST(Spi, ForwardsWholeTransfersToTheInstalledChip) {
    RecordingChip chip;
    SpiAccess::install(SPI, &chip);
    SPI.beginTransaction(SPISettings(2000000, MSBFIRST, SPI_MODE0));
    uint8_t buf[3] = {1, 2, 3};
    SPI.transfer(buf, 3);
    const uint8_t out[2] = {9, 8};
    uint8_t in[2] = {};
    SPI.transfer(out, in, 2);
    SPI.endTransaction();
    // SPI is global and the chip is local, so it is taken out again before any assertion can leave
    // the test early.
    SpiAccess::install(SPI, nullptr);

    EXPECT_EQ(chip.clock, 2000000u);
    ASSERT_EQ(chip.frames.size(), 2u);
    EXPECT_EQ(chip.frames[0], (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(buf[0], 0xA0);
    EXPECT_EQ(buf[2], 0xA2) << "in place: the reply replaces the buffer";
    EXPECT_EQ(chip.frames[1], (std::vector<uint8_t>{9, 8}));
    EXPECT_EQ(in[1], 0xA1);
    // The chip is released after each transfer, not just at the end of the transaction.
    EXPECT_EQ(chip.deasserts, (std::vector<bool>{true, true}));

    uint8_t idle[2] = {5, 5};
    SPI.transfer(idle, 2);
    EXPECT_EQ(idle[0], 0) << "the empty bus answers zeros";
}

}  // namespace
