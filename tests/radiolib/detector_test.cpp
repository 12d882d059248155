// The packet-activity detector of CustomSX1262 on a scripted interrupt status.
#include <cstring>

#include <gtest/gtest.h>

#include "CustomSX1262.h"

namespace {

using namespace sx126x;

// A chip that only knows its interrupt status: GetIrqStatus reads it, ClearIrqStatus clears
// it, every other byte clocked back is a plain standby status. Time is set by the test.
class IrqHal : public RadioLibHal {
  public:
    IrqHal() : RadioLibHal(0, 1, 0, 1, 4, 3) {}
    uint16_t irq = 0;
    unsigned long now_ms = 0;
    int clears = 0;

    static constexpr uint8_t STATUS_STDBY_RC = MODE_STDBY_RC << 4;

    void spiTransfer(uint8_t *out, size_t len, uint8_t *in) override {
        uint8_t op = out[0];
        uint16_t arg = len >= 3 ? uint16_t(out[1] << 8 | out[2]) : 0;
        std::memset(in, STATUS_STDBY_RC, len);
        if (op == OP_GET_IRQ_STATUS && len >= 4) {
            in[2] = uint8_t(irq >> 8);
            in[3] = uint8_t(irq);
        } else if (op == OP_CLEAR_IRQ_STATUS) {
            irq = uint16_t(irq & ~arg);
            clears++;
        }
    }
    void pinMode(uint32_t, uint32_t) override {}
    void digitalWrite(uint32_t, uint32_t) override {}
    uint32_t digitalRead(uint32_t) override { return 0; }
    void attachInterrupt(uint32_t, void (*)(), uint32_t) override {}
    void detachInterrupt(uint32_t) override {}
    void delay(unsigned long) override {}
    void delayMicroseconds(unsigned long) override {}
    unsigned long millis() override { return now_ms; }
    unsigned long micros() override { return now_ms * 1000; }
    void spiBegin() override {}
    void spiBeginTransaction() override {}
    void spiEndTransaction() override {}
    void spiEnd() override {}
};

struct Step {
    unsigned long at_ms;
    uint16_t raise;  // bits the chip sets before this look (0xFFFF: the status is cleared)
    bool receiving;
    uint16_t irq_after;
};

void run(const char *name, const Step *steps, size_t n) {
    IrqHal hal;
    Module module(&hal, 1, 4, 2, 3);
    CustomSX1262 radio(&module);
    radio.setPreambleMillis(66);
    radio.setMaxPayloadMillis(500);
    for (size_t i = 0; i < n; i++) {
        const Step &s = steps[i];
        hal.now_ms = s.at_ms;
        hal.irq = s.raise == 0xFFFF ? 0 : uint16_t(hal.irq | s.raise);
        EXPECT_EQ(radio.isReceiving(), s.receiving) << name << ", step " << i;
        EXPECT_EQ(hal.irq, s.irq_after) << name << ", step " << i;
    }
}

#define RUN(name, ...)                                  \
    do {                                                \
        const Step steps[] = {__VA_ARGS__};             \
        run(name, steps, sizeof(steps) / sizeof(Step)); \
    } while (0)

constexpr uint16_t PRE = IRQ_PREAMBLE_DETECTED, HV = IRQ_HEADER_VALID, HE = IRQ_HEADER_ERR,
                   RX = IRQ_RX_DONE;

TEST(ActivityDetector, APreambleWithoutHeaderCountsFor66Ms) {
    RUN("preamble", {100, PRE, true, PRE}, {166, 0, true, PRE},
        {167, 0, false, 0},  // abandoned: the flag is cleared in the chip
        {168, 0, false, 0});
}

TEST(ActivityDetector, AHeaderCountsUntilTheLongestPacketIsOver) {
    RUN("header", {1000, PRE, true, PRE}, {1010, HV, true, PRE | HV},
        {1510, 0, true, PRE | HV},  // 500 ms after the header was first seen
        {1511, 0, false, 0},        // stale: preamble, sync, header bits cleared
        {1512, 0, false, 0});
}

TEST(ActivityDetector, TheEndOfAPacketEndsTheActivity) {
    RUN("packet read", {10, PRE | HV, true, PRE | HV}, {50, 0xFFFF, false, 0}, {60, PRE, true, PRE}
        // the next frame starts afresh
    );
}

TEST(ActivityDetector, AHeaderErrorEndsTheActivityAtOnce) {
    RUN("header error", {10, PRE, true, PRE}, {20, HE, false, 0}, {30, 0, false, 0});
}

TEST(ActivityDetector, OtherFlagsAreNoActivity) {
    RUN("rx done only", {10, RX, false, RX}, {20, IRQ_TIMEOUT, false, RX | IRQ_TIMEOUT});
}

}  // namespace
