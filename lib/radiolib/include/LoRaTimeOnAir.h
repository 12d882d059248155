#pragma once

#include <cstdint>

// LoRa frame timing of the SX126x (DS §6.1.4; the SF7-SF12 form equals Semtech's AN1200.13).
// The driver keeps its own copy on purpose, apart from the chip model's (lib/kivra,
// kivra/air/TimeOnAir.h): the model times the frames the driver asks for, so the tests that run
// the driver on the model check one against the other. Do not merge the two.
struct LoRaFrameTiming {
    uint8_t sf = 7;          // 5..12
    uint8_t bw_code = 0x04;  // SetModulationParams bandwidth code
    uint8_t cr = 1;          // SetModulationParams coding-rate code, 1..4 = 4/5..4/8 (5..7 long
                             // interleaver, timed like 4/5, 4/6 and 4/8)
    bool ldro = false;
    uint16_t preamble_symbols = 8;
    bool explicit_header = true;
    bool crc_on = true;
};

// Exact bandwidth of a code as numerator / denominator in Hz; false for an unknown code.
bool loraBandwidthFraction(uint8_t bw_code, uint32_t &num_hz, uint32_t &den);

// One symbol, µs, rounded down (exact for every bandwidth but 10.4, 20.8 and 41.7 kHz).
uint32_t loraSymbolUs(uint8_t sf, uint8_t bw_code);

// Time on air of a frame with len payload bytes, µs, rounded up; 0 for invalid parameters.
uint32_t loraTimeOnAirUs(const LoRaFrameTiming &t, uint32_t len);
