/*
 * Computes LoRa symbol and frame durations in whole microseconds with integer arithmetic. Both
 * duration functions take the bandwidth as an exact fraction from one table, and return 0 for
 * settings they do not know.
 */
#include "LoRaTimeOnAir.h"

#include "SX126xDefs.h"

// Bandwidth in Hz is num_hz / den, which keeps thirds exact: 125000 / 3 is 41666.67 Hz. On an
// unknown code the outputs stay unset.
bool loraBandwidthFraction(uint8_t bw_code, uint32_t &num_hz, uint32_t &den) {
    struct Entry {
        uint8_t code;
        uint32_t num_hz, den;
    };
    // The chip derives its bandwidths from 32 MHz: 500 kHz / 2^k and the 1.5x family.
    static constexpr Entry table[] = {
        {sx126x::LORA_BW_7_8, 15625, 2},   {sx126x::LORA_BW_10_4, 31250, 3},
        {sx126x::LORA_BW_15_6, 15625, 1},  {sx126x::LORA_BW_20_8, 62500, 3},
        {sx126x::LORA_BW_31_25, 31250, 1}, {sx126x::LORA_BW_41_7, 125000, 3},
        {sx126x::LORA_BW_62_5, 62500, 1},  {sx126x::LORA_BW_125, 125000, 1},
        {sx126x::LORA_BW_250, 250000, 1},  {sx126x::LORA_BW_500, 500000, 1},
    };
    for (const Entry &e : table) {
        if (e.code == bw_code) {
            num_hz = e.num_hz;
            den = e.den;
            return true;
        }
    }
    return false;
}

uint32_t loraSymbolUs(uint8_t sf, uint8_t bw_code) {
    uint32_t num, den;
    if (sf < 5 || sf > 12 || !loraBandwidthFraction(bw_code, num, den)) return 0;
    // Rounds down. SF7 at 125 kHz gives 128 * 1000000 / 125000 = 1024 us.
    return uint32_t((uint64_t(1) << sf) * 1000000ull * den / num);
}

uint32_t loraTimeOnAirUs(const LoRaFrameTiming &t, uint32_t len) {
    uint32_t num, den;
    if (t.sf < 5 || t.sf > 12 || !loraBandwidthFraction(t.bw_code, num, den)) return 0;
    // Extra symbols per block of four; codes 5 to 7 are the long-interleave rates.
    static constexpr uint8_t cr_of_code[8] = {0, 1, 2, 3, 4, 1, 2, 4};
    if (t.cr < 1 || t.cr > 7) return 0;
    const int64_t cr = cr_of_code[t.cr];
    const int64_t sf = t.sf;
    const int64_t bits = 8 * int64_t(len) + (t.crc_on ? 16 : 0) - 4 * sf +
                         (t.explicit_header ? 20 : 0) + (sf >= 7 ? 8 : 0);
    const int64_t per_block = 4 * (sf >= 7 && t.ldro ? sf - 2 : sf);
    // Ten bytes at SF7 with CRC and header give 96 bits, so 4 blocks of 28. Short frames at high
    // SF can go negative and need no block.
    const int64_t blocks = bits > 0 ? (bits + per_block - 1) / per_block : 0;
    // Symbols, times 4: preamble + 4.25 (6.25 for SF5/6) + 8 fixed + the coded payload.
    const int64_t quarter_symbols =
        4 * (int64_t(t.preamble_symbols) + (sf >= 7 ? 12 : 14) + blocks * (cr + 4)) + 1;
    // A quarter symbol lasts 2^(sf-2) chips. With preamble 8 and 4/5 that example makes 161
    // quarters, or 41216 us at 125 kHz.
    const uint64_t scaled =
        uint64_t(quarter_symbols) * (uint64_t(1) << (sf - 2)) * 1000000ull * den;
    return uint32_t((scaled + num - 1) / num);
}
