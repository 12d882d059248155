/*
 * Checks the byte payloads that CayenneLPP builds from voltages and temperatures. Each record
 * takes four bytes: channel, type (0x74 for voltage, 0x67 for temperature) and a 16-bit value,
 * high byte first, in steps of 0.01 V or 0.1 degC. An add call returns the payload size reached,
 * or 0 when the value or the space does not allow the record, and a refusal leaves the earlier
 * bytes as they were. The tests compare whole payloads, so a stray or partial record shows as
 * well.
 */
#include <gtest/gtest.h>

#include <CayenneLPP.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Copies just the bytes in use, not the whole capacity of the buffer.
std::vector<uint8_t> payload(const CayenneLPP &lpp) {
    return std::vector<uint8_t>(lpp.getBuffer(), lpp.getBuffer() + lpp.getSize());
}

// The second result is 8 because it is the running total. 4.2 V is 420 steps, 0x01A4; -4.1 degC is
// -41 steps, 0xFFD7 in two's complement.
TEST(CayenneLPP, VoltageThenTemperatureOnOneChannel) {
    CayenneLPP lpp(180);
    EXPECT_EQ(lpp.addVoltage(1, 4.2f), 4);
    EXPECT_EQ(lpp.addTemperature(1, -4.1f), 8);
    EXPECT_EQ(payload(lpp), (std::vector<uint8_t>{0x01, 0x74, 0x01, 0xA4, 0x01, 0x67, 0xFF, 0xD7}));
}

TEST(CayenneLPP, PublishedTemperaturePayload) {
    CayenneLPP lpp(180);
    lpp.addTemperature(3, 27.2f);
    lpp.addTemperature(5, 25.5f);
    EXPECT_EQ(payload(lpp), (std::vector<uint8_t>{0x03, 0x67, 0x01, 0x10, 0x05, 0x67, 0x00, 0xFF}));
}

struct ValueCase {
    const char *name;
    bool voltage;
    float value;
    bool added;
    // Expected value bytes; they are not looked at when added is false.
    uint8_t hi, lo;
};

// Values whose product with the resolution is just below a whole step must round up, the
// ends of each range must encode, and anything beyond them must be refused, not wrapped.
const ValueCase kValueCases[] = {
    {"4.2 V rounds to 420", true, 4.2f, true, 0x01, 0xA4},
    {"3.3 V", true, 3.3f, true, 0x01, 0x4A},
    {"4.096 V (battery 4096 mV / 1000) rounds up", true, 4096 / 1000.0f, true, 0x01, 0x9A},
    {"0 V", true, 0.0f, true, 0x00, 0x00},
    {"largest voltage 655.35 V", true, 655.35f, true, 0xFF, 0xFF},
    {"voltage above range", true, 655.36f, false, 0, 0},
    {"negative voltage", true, -0.01f, false, 0, 0},
    {"voltage NaN", true, NAN, false, 0, 0},
    {"voltage infinity", true, INFINITY, false, 0, 0},
    {"-4.1 degC", false, -4.1f, true, 0xFF, 0xD7},
    {"21.35 degC rounds to 214", false, 21.35f, true, 0x00, 0xD6},
    {"-0.04 degC rounds to 0", false, -0.04f, true, 0x00, 0x00},
    {"largest temperature", false, 3276.7f, true, 0x7F, 0xFF},
    {"smallest temperature", false, -3276.8f, true, 0x80, 0x00},
    {"temperature above range", false, 3276.8f, false, 0, 0},
    {"temperature below range", false, -3276.9f, false, 0, 0},
    {"temperature NaN", false, NAN, false, 0, 0},
};

TEST(CayenneLPP, ValuesAreRoundedAndRangeChecked) {
    for (const ValueCase &c : kValueCases) {
        SCOPED_TRACE(c.name);
        CayenneLPP lpp(180);
        uint8_t n = c.voltage ? lpp.addVoltage(2, c.value) : lpp.addTemperature(2, c.value);
        if (!c.added) {
            // 0 cannot be mistaken for a size, since a successful add returns at least 4.
            EXPECT_EQ(n, 0);
            EXPECT_EQ(lpp.getSize(), 0);
            continue;
        }
        EXPECT_EQ(n, 4);
        EXPECT_EQ(payload(lpp),
                  (std::vector<uint8_t>{0x02, uint8_t(c.voltage ? 0x74 : 0x67), c.hi, c.lo}));
    }
}

TEST(CayenneLPP, RecordThatDoesNotFitIsNotAdded) {
    // One byte short of two records: the second would end at 8, so it is refused whole and not
    // cut. The buffer of exactly 8 below takes both.
    CayenneLPP lpp(7);
    EXPECT_EQ(lpp.addVoltage(1, 4.2f), 4);
    EXPECT_EQ(lpp.addTemperature(1, 20.0f), 0);
    EXPECT_EQ(payload(lpp), (std::vector<uint8_t>{0x01, 0x74, 0x01, 0xA4}));

    CayenneLPP exact(8);
    exact.addVoltage(1, 4.2f);
    EXPECT_EQ(exact.addTemperature(1, 20.0f), 8);

    CayenneLPP tiny(0);
    EXPECT_EQ(tiny.addVoltage(1, 1.0f), 0);
}

TEST(CayenneLPP, RefusedValueLeavesEarlierRecords) {
    CayenneLPP lpp(180);
    lpp.addVoltage(1, 4.2f);
    EXPECT_EQ(lpp.addTemperature(1, NAN), 0);
    // The accepted record directly follows the first one, so the refused value left no channel or
    // type byte behind.
    EXPECT_EQ(lpp.addTemperature(1, -4.1f), 8);
    EXPECT_EQ(payload(lpp), (std::vector<uint8_t>{0x01, 0x74, 0x01, 0xA4, 0x01, 0x67, 0xFF, 0xD7}));
}

TEST(CayenneLPP, ResetStartsANewPayload) {
    CayenneLPP lpp(8);
    lpp.addVoltage(1, 4.2f);
    lpp.addVoltage(2, 4.2f);
    // The buffer is full at this point; the add below succeeds because writing starts at the front
    // again.
    lpp.reset();
    EXPECT_EQ(lpp.getSize(), 0);
    EXPECT_EQ(lpp.addTemperature(3, 27.2f), 4);
    EXPECT_EQ(payload(lpp), (std::vector<uint8_t>{0x03, 0x67, 0x01, 0x10}));
}

TEST(CayenneLPP, OversizedBufferIsCutToOneFrame) {
    CayenneLPP lpp(1000);
    EXPECT_EQ(lpp.getMaxSize(), CayenneLPP::MAX_BUFFER_BYTES);
    int added = 0;
    while (lpp.addVoltage(1, 1.0f) != 0) added++;
    // The loop stops at the first refusal, so the count is the number of whole 4-byte records; the
    // division drops a remainder too small for another.
    EXPECT_EQ(added, int(CayenneLPP::MAX_BUFFER_BYTES / 4));
    EXPECT_EQ(lpp.getSize(), 4 * added);
}

}  // namespace
