// The vocabulary of the air shared by the chip model and the medium: a radio's settings as far
// as they decide who hears whom, what it is doing, and what became of a frame at a receiver.
// Both sides speak these types directly, so there is nothing to convert between them.
#pragma once

#include <cstdint>

#include "kivra/air/TimeOnAir.h"

namespace kivra {

// Radio activity as the medium needs it.
enum class AirMode : uint8_t {
    kIdle = 0,  // standby or FS: neither transmitting nor listening
    kSleep = 1,
    kRx = 2,  // receiver on (RX, RX duty cycle, CAD)
    kTx = 3,
};

// Everything about the radio's configuration that decides whether two radios hear each other.
struct AirConfig {
    uint32_t freq_hz = 0;
    uint8_t bw_code = 0x04;  // the chip's bandwidth code, kept so frames pass on as sent
    uint8_t sf = 7;
    uint8_t cr = 1;
    bool ldro = false;
    uint16_t sync_word = 0x1424;  // registers 0x0740 (high byte) and 0x0741 (low byte)
    bool iq_inverted = false;
    uint16_t preamble_symbols = 8;
    bool implicit_header = false;
    bool crc_on = true;
    uint8_t payload_len = 0xFF;

    // 0 for an invalid bandwidth code.
    double bandwidthHz() const { return loraBandwidthHz(bw_code); }
    LoraFrameParams frameParams() const {
        return LoraFrameParams{sf, bw_code, cr, ldro, preamble_symbols, implicit_header, crc_on};
    }

    bool operator==(const AirConfig &) const = default;
};

// What a receiver's chip gets of a frame.
enum class Spoil : uint8_t {
    kNone = 0,     // intact
    kSilent = 1,   // nothing: the receiver cannot lock on it, or loses it without an interrupt
    kHeader = 2,   // the header is damaged: HeaderErr (explicit header)
    kPayload = 3,  // the payload is damaged: RxDone with CrcErr
};

}  // namespace kivra
