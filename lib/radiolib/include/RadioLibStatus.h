/*
 * Defines two separate number sets: signed results that driver calls return, and bit positions
 * that select interrupt sources. A position is not a mask; radiolibIrqBit turns it into one, and
 * several are ORed into a flag word.
 */
#pragma once

#include <cstdint>

// Status codes of the driver: 0 is success, everything else a signed 16-bit reason.
constexpr int16_t RADIOLIB_ERR_NONE = 0;
constexpr int16_t RADIOLIB_ERR_UNKNOWN = -1;
constexpr int16_t RADIOLIB_ERR_CHIP_NOT_FOUND = -2;
constexpr int16_t RADIOLIB_ERR_PACKET_TOO_LONG = -4;
constexpr int16_t RADIOLIB_ERR_TX_TIMEOUT = -5;
constexpr int16_t RADIOLIB_ERR_RX_TIMEOUT = -6;
constexpr int16_t RADIOLIB_ERR_CRC_MISMATCH = -7;
constexpr int16_t RADIOLIB_ERR_INVALID_BANDWIDTH = -8;
constexpr int16_t RADIOLIB_ERR_INVALID_SPREADING_FACTOR = -9;
constexpr int16_t RADIOLIB_ERR_INVALID_CODING_RATE = -10;
constexpr int16_t RADIOLIB_ERR_INVALID_FREQUENCY = -12;
constexpr int16_t RADIOLIB_ERR_INVALID_OUTPUT_POWER = -13;
constexpr int16_t RADIOLIB_PREAMBLE_DETECTED = -14;
// Negative like the errors, yet a normal scan outcome, so callers must compare with it before
// treating a result below zero as failure.
constexpr int16_t RADIOLIB_CHANNEL_FREE = -15;
constexpr int16_t RADIOLIB_ERR_SPI_WRITE_FAILED = -16;
constexpr int16_t RADIOLIB_ERR_INVALID_CURRENT_LIMIT = -17;
constexpr int16_t RADIOLIB_ERR_INVALID_PREAMBLE_LENGTH = -18;
constexpr int16_t RADIOLIB_ERR_WRONG_MODEM = -20;
constexpr int16_t RADIOLIB_ERR_LORA_HEADER_DAMAGED = -24;
constexpr int16_t RADIOLIB_LORA_DETECTED = -702;
constexpr int16_t RADIOLIB_ERR_INVALID_TCXO_VOLTAGE = -703;
// The chip's own command status (status byte bits 3:1) values 3, 4 and 5.
constexpr int16_t RADIOLIB_ERR_SPI_CMD_TIMEOUT = -705;
// The three codes equal -702 minus the status value: 4 gives -706.
constexpr int16_t RADIOLIB_ERR_SPI_CMD_INVALID = -706;
constexpr int16_t RADIOLIB_ERR_SPI_CMD_FAILED = -707;

// Chip-independent interrupt sources, as bit numbers of a flag word passed to
// startReceive(timeout, irqFlags, irqMask, len).
constexpr uint32_t RADIOLIB_IRQ_TX_DONE = 0;
constexpr uint32_t RADIOLIB_IRQ_RX_DONE = 1;
constexpr uint32_t RADIOLIB_IRQ_PREAMBLE_DETECTED = 2;
constexpr uint32_t RADIOLIB_IRQ_SYNC_WORD_VALID = 3;
constexpr uint32_t RADIOLIB_IRQ_HEADER_VALID = 4;
constexpr uint32_t RADIOLIB_IRQ_HEADER_ERR = 5;
constexpr uint32_t RADIOLIB_IRQ_CRC_ERR = 6;
constexpr uint32_t RADIOLIB_IRQ_CAD_DONE = 7;
constexpr uint32_t RADIOLIB_IRQ_CAD_DETECTED = 8;
constexpr uint32_t RADIOLIB_IRQ_TIMEOUT = 9;
// Position 31, clear of the sources at 0 to 9.
constexpr uint32_t RADIOLIB_IRQ_NOT_SUPPORTED = 0x1F;

// The unsigned operand keeps a shift by 31 defined; irq must stay below 32. RADIOLIB_IRQ_TIMEOUT,
// 9, gives 0x200.
constexpr uint32_t radiolibIrqBit(uint32_t irq) {
    return uint32_t(1) << irq;
}
