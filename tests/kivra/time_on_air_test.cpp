// Time on air against the worked examples of the reference sheet and Semtech's calculator.
#include <gtest/gtest.h>

#include <cmath>

#include "kivra/air/TimeOnAir.h"

namespace {

using kivra::LoraFrameParams;

// Checks the LoRa timing functions by giving them radio settings whose answers are known. A table
// of Case rows drives the main test: each row is copied into a new LoraFrameParams, timed, and
// compared in milliseconds with the published figure. The other tests pin the pieces of that
// total, namely symbol times, the LDRO threshold and the ends of preamble and header, and the zero
// returned for settings out of range. The tests share no mutable state, so they can run in any
// order.
struct Case {
    const char *name;
    uint8_t sf;
    uint8_t bw_code;
    uint8_t cr;
    bool ldro;
    uint16_t preamble;
    unsigned payload;
    bool explicit_header;
    bool crc;
    double toa_ms;        // published value
    double tolerance_ms;  // the calculator rounds 7.8/10.4 kHz; exact elsewhere
};

// In the first row a symbol lasts 4.096 ms. Its 80 payload bits, 16 CRC bits, 20 header bits and 8
// more, less 4 × 8, leave 92, which need three 32-bit blocks of 5 symbols: 16 + 4.25 + 8 + 15 =
// 43.25 symbols, or 177.152 ms.
const Case kCases[] = {
    {"SF8/62.5k pre16 PL10", 8, 0x03, 1, false, 16, 10, true, true, 177.152, 0},
    {"SF8/62.5k pre16 PL100", 8, 0x03, 1, false, 16, 100, true, true, 648.192, 0},
    {"SF8/62.5k pre16 PL255", 8, 0x03, 1, false, 16, 255, true, true, 1446.912, 0},
    {"SF7/125k pre8 PL20", 7, 0x04, 1, false, 8, 20, true, true, 56.576, 0},
    {"SF9/125k pre8 PL13", 9, 0x04, 1, false, 8, 13, true, true, 164.864, 0},
    {"SF11/125k LDRO PL20", 11, 0x04, 1, true, 8, 20, true, true, 741.376, 0},
    {"SF12/125k LDRO PL20", 12, 0x04, 1, true, 8, 20, true, true, 1318.912, 0},
    {"SF10/250k pre16 PL20", 10, 0x05, 1, false, 16, 20, true, true, 218.112, 0},
    {"calc SF12/500k PL1", 12, 0x06, 1, false, 8, 1, true, true, 206.848, 0},
    {"calc SF12/500k pre12 PL64", 12, 0x06, 1, false, 12, 64, true, true, 649.216, 0},
    {"calc SF12/500k PL1 noCRC", 12, 0x06, 1, false, 8, 1, true, false, 165.888, 0},
    {"calc SF12/500k PL192", 12, 0x06, 1, false, 8, 192, true, true, 1476.608, 0},
    {"calc SF12/500k implicit", 12, 0x06, 1, false, 12, 16, false, false, 280.576, 0},
    {"calc SF8/125k 4/6 PL1", 8, 0x04, 2, false, 8, 1, true, true, 53.760, 0},
    {"calc SF8/125k 4/6 PL3", 8, 0x04, 2, false, 8, 3, true, true, 66.048, 0},
    {"calc SF8/125k 4/6 PL253", 8, 0x04, 2, false, 8, 253, true, true, 827.904, 0},
    {"calc SF8/125k implicit PL5", 8, 0x04, 2, false, 12, 5, false, true, 61.952, 0},
    {"calc SF8/125k implicit PL253", 8, 0x04, 2, false, 12, 253, false, true, 823.808, 0},
    {"calc SF5/500k pre2 noCRC", 5, 0x06, 1, false, 2, 1, true, false, 1.360, 0},
    {"calc SF5/500k pre2 CRC", 5, 0x06, 1, false, 2, 1, true, true, 1.680, 0},
    {"calc SF5/500k implicit", 5, 0x06, 1, false, 12, 1, false, false, 1.680, 0},
    {"calc SF5/500k implicit PL253", 5, 0x06, 1, false, 12, 253, false, true, 34.000, 0},
    {"calc SF5/125k 4/8 PL253", 5, 0x04, 4, false, 12, 253, false, true, 213.568, 0},
    {"calc SF12/7.81k LDRO 4/8", 12, 0x00, 4, true, 128, 253, true, true, 287532.907,
     0.0005 * 287532.907},
    {"calc SF11/10.42k LDRO 4/7", 11, 0x08, 3, true, 25, 16, true, true, 12824.568,
     0.0005 * 12824.568},
};

TEST(TimeOnAir, MatchesWorkedExamples) {
    for (const Case &c : kCases) {
        LoraFrameParams p;
        p.sf = c.sf;
        p.bw_code = c.bw_code;
        p.cr = c.cr;
        p.ldro = c.ldro;
        p.preamble_symbols = c.preamble;
        // The table column says explicit and the parameter says implicit, so the flag has to be
        // inverted here.
        p.implicit_header = !c.explicit_header;
        p.crc_on = c.crc;
        const double got_ms = kivra::loraTimeOnAirUs(p, c.payload) / 1000.0;
        // The extra 0.0005 ms is half a microsecond: rows with zero tolerance absorb
        // floating-point noise but still fail when the result is 1 µs off.
        EXPECT_NEAR(got_ms, c.toa_ms, c.tolerance_ms + 0.0005) << c.name;
    }
}

TEST(TimeOnAir, SymbolTimesAndLdroThreshold) {
    // A symbol lasts 2^SF / bandwidth: 256 / 62.5 kHz = 4096 µs.
    EXPECT_EQ(kivra::loraSymbolUs(8, 0x03), 4096u);
    EXPECT_EQ(kivra::loraSymbolUs(12, 0x00), 524288u);
    EXPECT_EQ(kivra::loraSymbolUs(5, 0x06), 64u);
    EXPECT_TRUE(kivra::loraLdroRecommended(11, 0x04));  // 16.384 ms counts as "on"
    EXPECT_TRUE(kivra::loraLdroRecommended(12, 0x05));
    // 1024 / 125 kHz is 8.192 ms, half the symbol time that turns the recommendation on above.
    EXPECT_FALSE(kivra::loraLdroRecommended(10, 0x04));
}

TEST(TimeOnAir, FrameMilestones) {
    LoraFrameParams p;  // SF7 / 125 kHz / preamble 8
    EXPECT_EQ(kivra::loraPreambleUs(p), 8u * 1024u);
    EXPECT_EQ(kivra::loraHeaderEndUs(p), 20u * 1024u + 256u);  // 8 + 4.25 + 8 symbols
    p.sf = 6;
    p.preamble_symbols = 12;
    // Counted in quarter symbols to stay in integers: an SF6 symbol is 512 µs, so a quarter is 128
    // µs and the sum is 105 × 128 = 13440 µs.
    EXPECT_EQ(kivra::loraHeaderEndUs(p), (12u * 4 + 25 + 32) * 128u);  // 6.25 sync symbols at SF5/6
}

TEST(TimeOnAir, InvalidParametersGiveZero) {
    LoraFrameParams p;
    p.bw_code = 0x07;
    EXPECT_EQ(kivra::loraTimeOnAirUs(p, 10), 0u);
    // Each bad value is put right before the next one is set, so every zero has a single cause.
    p.bw_code = 0x04;
    p.sf = 13;
    EXPECT_EQ(kivra::loraTimeOnAirUs(p, 10), 0u);
    p.sf = 7;
    p.cr = 0;
    EXPECT_EQ(kivra::loraTimeOnAirUs(p, 10), 0u);
}

}  // namespace
