/*
 * Computes LoRa frame timing in whole microseconds using integers only. Times are summed in
 * quarter symbols, since the sync overhead is not a whole number of symbols. A bandwidth code,
 * spreading factor or coding rate that a calculation uses and finds invalid yields 0.
 */
#include "kivra/air/TimeOnAir.h"

namespace kivra {

namespace {

bool sfValid(uint8_t sf) {
    return sf >= 5 && sf <= 12;
}

// Coding-rate term (CR in 4/(4+CR)); the long-interleaver codes keep their nominal rate.
unsigned codingRate(uint8_t cr) {
    switch (cr) {
        case 1:
        case 5:
            return 1;
        case 2:
        case 6:
            return 2;
        case 3:
            return 3;
        case 4:
        case 7:
            return 4;
        default:
            return 0;
    }
}

// One quarter symbol in µs: 2^SF / BW / 4 = 2^SF * 2 * divisor / 4.
uint64_t quarterSymbolUs(uint8_t sf, unsigned divisor) {
    // Callers check sf first, as sf 0 would make the shift count invalid. SF7 with divisor 4 gives
    // 64 * 4 = 256.
    return (uint64_t{1} << (sf - 1)) * divisor;
}

// Preamble + sync overhead in quarter symbols: Npreamble + 4.25 (SF7-12) or + 6.25 (SF5/6).
uint64_t preambleSyncQuarters(const LoraFrameParams &p) {
    return 4 * uint64_t{p.preamble_symbols} + (p.sf < 7 ? 25 : 17);
}

}  // namespace

bool loraBandwidthValid(uint8_t bw_code) {
    return loraBandwidthDivisor(bw_code) != 0;
}

uint64_t loraSymbolUs(uint8_t sf, uint8_t bw_code) {
    const unsigned d = loraBandwidthDivisor(bw_code);
    if (d == 0 || !sfValid(sf)) return 0;
    return 4 * quarterSymbolUs(sf, d);
}

uint64_t loraTimeOnAirUs(const LoraFrameParams &p, unsigned payload_len) {
    const unsigned d = loraBandwidthDivisor(p.bw_code);
    const unsigned cr = codingRate(p.cr);
    if (d == 0 || cr == 0 || !sfValid(p.sf)) return 0;
    const int sf = p.sf;
    const int h = p.implicit_header ? 0 : 1;
    const int crc = p.crc_on ? 1 : 0;
    // Signed, because a short payload at a high SF goes below zero: SF12, empty, implicit, no CRC
    // gives -40, hence no extra blocks.
    int numerator;
    int denominator;
    if (sf < 7) {
        numerator = 8 * static_cast<int>(payload_len) + 16 * crc - 4 * sf + 20 * h;
        denominator = 4 * sf;
    } else {
        numerator = 8 * static_cast<int>(payload_len) + 16 * crc - 4 * sf + 8 + 20 * h;
        denominator = 4 * (sf - (p.ldro ? 2 : 0));
    }
    // Rounds up: 10 bytes at SF7 with CRC and explicit header give 96 / 28, so 4 blocks.
    const int blocks = numerator <= 0 ? 0 : (numerator + denominator - 1) / denominator;
    const uint64_t quarters = preambleSyncQuarters(p) + 4 * 8 + 4 * uint64_t(blocks) * (cr + 4);
    return quarters * quarterSymbolUs(p.sf, d);
}

uint64_t loraPreambleUs(const LoraFrameParams &p) {
    return uint64_t{p.preamble_symbols} * loraSymbolUs(p.sf, p.bw_code);
}

// Shares its terms with loraTimeOnAirUs, so the header never ends after the frame.
uint64_t loraHeaderEndUs(const LoraFrameParams &p) {
    const unsigned d = loraBandwidthDivisor(p.bw_code);
    if (d == 0 || !sfValid(p.sf)) return 0;
    return (preambleSyncQuarters(p) + 4 * 8) * quarterSymbolUs(p.sf, d);
}

bool loraLdroRecommended(uint8_t sf, uint8_t bw_code) {
    // With divisor 4, SF11 (16384) qualifies and SF10 (8192) does not; invalid settings give
    // false.
    return loraSymbolUs(sf, bw_code) >= 16380;
}

}  // namespace kivra
