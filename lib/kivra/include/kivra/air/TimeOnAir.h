// LoRa time on air and frame timing of the SX126x (datasheet §6.1.4; AN1200.13 for SF7-SF12).
// Used by the chip model for TxDone and the RX interrupt moments, and by the ether to check the
// airtime a station announces. All results are exact integer microseconds: with the chip's
// bandwidths (500 kHz / 2^k and the 1.5x family) every quarter symbol is a whole number of µs.
// The driver (lib/radiolib, LoRaTimeOnAir.h) computes the same on its own, so that the model
// checks the driver rather than agreeing with it by construction.
#pragma once

#include <cstdint>

namespace kivra {

struct LoraFrameParams {
    uint8_t sf = 7;          // spreading factor 5..12
    uint8_t bw_code = 0x04;  // SetModulationParams bandwidth code (0x04 = 125 kHz)
    uint8_t cr = 1;     // coding rate 1..4 = 4/5..4/8 (long-interleaver codes 5..7 map to 1, 2, 4)
    bool ldro = false;  // low data rate optimisation
    uint16_t preamble_symbols = 8;
    bool implicit_header = false;
    bool crc_on = true;
};

// Bandwidth as 500 kHz divided by this factor (DS Table 13-47), so that times stay integral;
// 0 for an invalid code. Inline: the medium asks for it for every pair of radios it compares.
constexpr unsigned loraBandwidthDivisor(uint8_t bw_code) {
    switch (bw_code) {
        case 0x00:
            return 64;  // 7.8 kHz
        case 0x08:
            return 48;  // 10.4 kHz
        case 0x01:
            return 32;  // 15.6 kHz
        case 0x09:
            return 24;  // 20.8 kHz
        case 0x02:
            return 16;  // 31.25 kHz
        case 0x0A:
            return 12;  // 41.7 kHz
        case 0x03:
            return 8;  // 62.5 kHz
        case 0x04:
            return 4;  // 125 kHz
        case 0x05:
            return 2;  // 250 kHz
        case 0x06:
            return 1;  // 500 kHz
        default:
            return 0;
    }
}

// Bandwidth in Hz for a bandwidth code, 0 for an invalid code. Fractional
// for 7.8/10.4/15.6/20.8/41.7.
constexpr double loraBandwidthHz(uint8_t bw_code) {
    const unsigned d = loraBandwidthDivisor(bw_code);
    return d == 0 ? 0.0 : 500000.0 / d;
}

bool loraBandwidthValid(uint8_t bw_code);

// Duration of one symbol, µs (exact); 0 for invalid parameters.
uint64_t loraSymbolUs(uint8_t sf, uint8_t bw_code);

// Total time on air of a frame with payload_len bytes, µs; 0 for invalid parameters.
uint64_t loraTimeOnAirUs(const LoraFrameParams &p, unsigned payload_len);

// Time from the start of the preamble to the end of the programmed preamble, µs.
uint64_t loraPreambleUs(const LoraFrameParams &p);

// Time from the start of the preamble to the moment the explicit header has been received
// (preamble + sync symbols + the 8-symbol header block), µs.
uint64_t loraHeaderEndUs(const LoraFrameParams &p);

// Whether LDRO is recommended for these parameters (symbol time >= 16.38 ms).
bool loraLdroRecommended(uint8_t sf, uint8_t bw_code);

}  // namespace kivra
