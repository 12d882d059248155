// Time on air against the worked examples of the SX1262 reference sheet (§7.4), including
// the golden values of Semtech's calculator.
#include <gtest/gtest.h>

#include <LoRaTimeOnAir.h>
#include <SX126xDefs.h>

namespace {

using namespace sx126x;

// One row of inputs in the chip's own units: cr counts from 1 for 4/5 up to 4 for 4/8, unlike the
// radio wrapper's setParams, which takes the denominator.
struct Case {
    const char *name;
    uint8_t sf, bw_code, cr;
    bool ldro;
    uint16_t preamble;
    uint32_t len;
    bool explicit_header, crc;
    uint32_t want_us;
};

TEST(TimeOnAir, WorkedExamples) {
    // First row traced: ceil((8 * 10 + 16 - 4 * 8 + 28) / 32) = 3 blocks of 5 symbols, plus 16 +
    // 4.25 + 8 symbols, makes 43.25 symbols of 4096 us = 177152 us. The SF5 rows use 6.25 in place
    // of 4.25 and 20 in place of 28. With ldro the divisor is 4 * (SF - 2).
    const Case cases[] = {
        {"SF8/62.5 PL10", 8, LORA_BW_62_5, 1, false, 16, 10, true, true, 177152},
        {"SF8/62.5 PL100", 8, LORA_BW_62_5, 1, false, 16, 100, true, true, 648192},
        {"SF8/62.5 PL255", 8, LORA_BW_62_5, 1, false, 16, 255, true, true, 1446912},
        {"SF7/125 PL20", 7, LORA_BW_125, 1, false, 8, 20, true, true, 56576},
        {"SF9/125 PL13", 9, LORA_BW_125, 1, false, 8, 13, true, true, 164864},
        {"SF11/125 LDRO", 11, LORA_BW_125, 1, true, 8, 20, true, true, 741376},
        {"SF12/125 LDRO", 12, LORA_BW_125, 1, true, 8, 20, true, true, 1318912},
        {"SF10/250 pre16", 10, LORA_BW_250, 1, false, 16, 20, true, true, 218112},
        // Semtech calculator.
        {"12/500 PL1", 12, LORA_BW_500, 1, false, 8, 1, true, true, 206848},
        {"12/500 pre12 PL64", 12, LORA_BW_500, 1, false, 12, 64, true, true, 649216},
        {"12/500 PL1 no CRC", 12, LORA_BW_500, 1, false, 8, 1, true, false, 165888},
        {"12/500 PL192", 12, LORA_BW_500, 1, false, 8, 192, true, true, 1476608},
        {"12/500 implicit", 12, LORA_BW_500, 1, false, 12, 16, false, false, 280576},
        {"8/125 4/6 PL1", 8, LORA_BW_125, 2, false, 8, 1, true, true, 53760},
        {"8/125 4/6 PL3", 8, LORA_BW_125, 2, false, 8, 3, true, true, 66048},
        {"8/125 4/6 PL253", 8, LORA_BW_125, 2, false, 8, 253, true, true, 827904},
        {"8/125 implicit PL5", 8, LORA_BW_125, 2, false, 12, 5, false, true, 61952},
        {"8/125 implicit PL253", 8, LORA_BW_125, 2, false, 12, 253, false, true, 823808},
        {"5/500 pre2 no CRC", 5, LORA_BW_500, 1, false, 2, 1, true, false, 1360},
        {"5/500 pre2", 5, LORA_BW_500, 1, false, 2, 1, true, true, 1680},
        {"5/500 implicit PL1", 5, LORA_BW_500, 1, false, 12, 1, false, false, 1680},
        {"5/500 implicit PL253", 5, LORA_BW_500, 1, false, 12, 253, false, true, 34000},
        {"5/125 4/8 implicit", 5, LORA_BW_125, 4, false, 12, 253, false, true, 213568},
    };
    for (const Case &c : cases) {
        // The values go in by position, so they must follow the field order of LoRaFrameTiming;
        // two swapped fields of the same type would still compile.
        LoRaFrameTiming t{c.sf, c.bw_code, c.cr, c.ldro, c.preamble, c.explicit_header, c.crc};
        EXPECT_EQ(loraTimeOnAirUs(t, c.len), c.want_us) << c.name;
    }
}

// The rows miss in opposite directions, as 7.81 kHz is below the true 7.8125 and 10.42 above
// 10.4167. At SF12 the exact value is 548.25 symbols * 524.288 ms = 287440.9 ms, 92 ms under the
// calculator's, and the 0.05 % tolerance allows 144 ms.
TEST(TimeOnAir, NarrowBandsWithinTheCalculatorsRounding) {
    // The calculator works with the rounded bandwidths 7.81 and 10.42 kHz: 0.03 % apart.
    struct Narrow {
        LoRaFrameTiming t;
        uint32_t len;
        double want_ms;
    } cases[] = {
        {{12, LORA_BW_7_8, 4, true, 128, true, true}, 253, 287532.907},
        {{11, LORA_BW_10_4, 3, true, 25, true, true}, 16, 12824.568},
    };
    for (const Narrow &c : cases) {
        double got_ms = loraTimeOnAirUs(c.t, c.len) / 1000.0;
        EXPECT_NEAR(got_ms, c.want_ms, c.want_ms * 0.0005) << int(c.t.sf);
    }
}

TEST(TimeOnAir, SymbolTimesAndInvalidParameters) {
    EXPECT_EQ(loraSymbolUs(8, LORA_BW_62_5), 4096u);
    EXPECT_EQ(loraSymbolUs(12, LORA_BW_7_8), 524288u);
    EXPECT_EQ(loraSymbolUs(7, LORA_BW_41_7), 3072u);
    // 0 stands for parameters out of range: SF4 is refused here and SF13 below, although 2^SF /
    // bandwidth could be computed for both.
    EXPECT_EQ(loraSymbolUs(4, LORA_BW_125), 0u);
    EXPECT_EQ(loraSymbolUs(8, 0x07), 0u) << "no such bandwidth code";
    LoRaFrameTiming bad{13, LORA_BW_125, 1, false, 8, true, true};
    EXPECT_EQ(loraTimeOnAirUs(bad, 10), 0u);
}

}  // namespace
