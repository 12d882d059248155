#pragma once

#include <cstddef>
#include <cstdint>

#include "RadioLibHal.h"

// The byte-level access layer to an SX126x: one transaction per command with the BUSY
// handshake before it, command verification through the chip's status byte, the reset line
// and the pin numbers. Nothing here knows what a command means.
class Module {
  public:
    // cs: chip select; irq: the interrupt line (DIO1); rst: reset; gpio: BUSY.
    Module(RadioLibHal *hal, uint32_t cs, uint32_t irq, uint32_t rst, uint32_t gpio);

    void init();
    void term();

    uint32_t getCs() const { return _cs; }
    uint32_t getIrq() const { return _irq; }
    uint32_t getRst() const { return _rst; }
    uint32_t getGpio() const { return _gpio; }

    // Longest command: ReadRegister/ReadBuffer header (4 bytes) plus a full 256-byte buffer.
    static constexpr size_t MAX_FRAME_BYTES = 4 + 256;

    // Writes opcode(s) then data. waitForGpio: wait for BUSY low first (bounded); without it
    // the transaction goes out at once, as for waking a sleeping chip. verify: afterwards ask
    // the chip for its status and turn a command error into -705/-706/-707.
    int16_t SPIwriteStream(uint8_t cmd, const uint8_t *data, size_t len, bool waitForGpio = true,
                           bool verify = true);
    int16_t SPIwriteStream(const uint8_t *cmd, uint8_t cmd_len, const uint8_t *data, size_t len,
                           bool waitForGpio = true, bool verify = true);
    // Sends opcode(s), one NOP for the status byte and len NOPs whose replies are the data.
    // verify turns an error shown in that status byte into -705/-706/-707.
    int16_t SPIreadStream(uint8_t cmd, uint8_t *data, size_t len, bool waitForGpio = true,
                          bool verify = true);
    int16_t SPIreadStream(const uint8_t *cmd, uint8_t cmd_len, uint8_t *data, size_t len,
                          bool waitForGpio = true, bool verify = true);

    // The status byte of the last command that had one.
    uint8_t lastStatus() const { return _last_status; }

    // Waits until BUSY reads low, at most timeout_ms; false when it stayed high.
    bool waitForGpioLow(uint32_t timeout_ms);

    // Pulses the reset line (about 100 µs low, DS §8.1) and waits for the chip to come up.
    int16_t hardReset();

    RadioLibHal *hal;

  private:
    int16_t transfer(const uint8_t *cmd, uint8_t cmd_len, const uint8_t *data, size_t data_len,
                     uint8_t *reply, size_t reply_len, bool waitForGpio);
    int16_t checkStatus(uint8_t status) const;
    int16_t fetchStatus();

    uint32_t _cs, _irq, _rst, _gpio;
    uint8_t _last_status = 0;
    uint8_t out_[MAX_FRAME_BYTES] = {};
    uint8_t in_[MAX_FRAME_BYTES] = {};
};
