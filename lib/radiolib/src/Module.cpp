#include "Module.h"

#include <cstring>

#include "RadioLibStatus.h"
#include "SX126xDefs.h"

#define RETURN_IF_ERROR(expr)                           \
    do {                                                \
        int16_t state_ = (expr);                        \
        if (state_ != RADIOLIB_ERR_NONE) return state_; \
    } while (0)

Module::Module(RadioLibHal *hal, uint32_t cs, uint32_t irq, uint32_t rst, uint32_t gpio)
    : hal(hal), _cs(cs), _irq(irq), _rst(rst), _gpio(gpio) {}

void Module::init() {
    hal->init();
    hal->pinMode(_cs, hal->GpioModeOutput);
    hal->digitalWrite(_cs, hal->GpioLevelHigh);
    hal->pinMode(_irq, hal->GpioModeInput);
    hal->pinMode(_gpio, hal->GpioModeInput);
}

void Module::term() {
    hal->term();
}

bool Module::waitForGpioLow(uint32_t timeout_ms) {
    return hal->waitForPinLevel(_gpio, hal->GpioLevelLow, timeout_ms);
}

int16_t Module::hardReset() {
    hal->pinMode(_rst, hal->GpioModeOutput);
    hal->digitalWrite(_rst, hal->GpioLevelLow);
    hal->delayMicroseconds(100);
    hal->digitalWrite(_rst, hal->GpioLevelHigh);
    // Start-up and calibration keep BUSY high for a few milliseconds (DS §9.1).
    return waitForGpioLow(sx126x::BUSY_TIMEOUT_MS) ? RADIOLIB_ERR_NONE
                                                   : RADIOLIB_ERR_CHIP_NOT_FOUND;
}

int16_t Module::checkStatus(uint8_t status) const {
    uint8_t mode = sx126x::statusMode(status);
    // Modes 0, 1 and 7 do not exist: nothing (or something else) answered on the bus.
    if (mode < sx126x::MODE_STDBY_RC || mode > sx126x::MODE_TX) return RADIOLIB_ERR_CHIP_NOT_FOUND;
    switch (sx126x::statusCommand(status)) {
        case sx126x::CMD_TIMEOUT:
            return RADIOLIB_ERR_SPI_CMD_TIMEOUT;
        case sx126x::CMD_PROCESSING_ERROR:
            return RADIOLIB_ERR_SPI_CMD_INVALID;
        case sx126x::CMD_EXEC_FAILURE:
            return RADIOLIB_ERR_SPI_CMD_FAILED;
        default:
            return RADIOLIB_ERR_NONE;
    }
}

int16_t Module::transfer(const uint8_t *cmd, uint8_t cmd_len, const uint8_t *data, size_t data_len,
                         uint8_t *reply, size_t reply_len, bool waitForGpio) {
    // A read clocks one status byte before its data.
    size_t len = cmd_len + (reply != nullptr ? 1 + reply_len : data_len);
    if (len > MAX_FRAME_BYTES) return RADIOLIB_ERR_PACKET_TOO_LONG;
    if (waitForGpio && !waitForGpioLow(sx126x::BUSY_TIMEOUT_MS)) {
        return RADIOLIB_ERR_SPI_CMD_TIMEOUT;
    }
    std::memset(out_, sx126x::NOP, len);
    std::memcpy(out_, cmd, cmd_len);
    if (reply == nullptr && data_len > 0) std::memcpy(out_ + cmd_len, data, data_len);

    hal->spiBeginTransaction();
    hal->digitalWrite(_cs, hal->GpioLevelLow);
    hal->spiTransfer(out_, len, in_);
    hal->digitalWrite(_cs, hal->GpioLevelHigh);
    hal->spiEndTransaction();

    if (reply != nullptr) {
        _last_status = in_[cmd_len];
        std::memcpy(reply, in_ + cmd_len + 1, reply_len);
    }
    return RADIOLIB_ERR_NONE;
}

int16_t Module::fetchStatus() {
    // GetStatus is answered while BUSY is high (reference §2, GetStatus), so checking a write
    // needs no handshake of its own; the next command still waits for BUSY.
    return SPIreadStream(sx126x::OP_GET_STATUS, nullptr, 0, false, true);
}

int16_t Module::SPIwriteStream(uint8_t cmd, const uint8_t *data, size_t len, bool waitForGpio,
                               bool verify) {
    return SPIwriteStream(&cmd, 1, data, len, waitForGpio, verify);
}

int16_t Module::SPIwriteStream(const uint8_t *cmd, uint8_t cmd_len, const uint8_t *data, size_t len,
                               bool waitForGpio, bool verify) {
    int16_t state = transfer(cmd, cmd_len, data, len, nullptr, 0, waitForGpio);
    if (state != RADIOLIB_ERR_NONE || !verify) return state;
    // A command the chip cannot decode shows at once in the status bytes clocked out after
    // its opcode; what happens when it runs shows in the status of the next transaction.
    if (cmd_len + len > 1) RETURN_IF_ERROR(checkStatus(in_[1]));
    return fetchStatus();
}

int16_t Module::SPIreadStream(uint8_t cmd, uint8_t *data, size_t len, bool waitForGpio,
                              bool verify) {
    return SPIreadStream(&cmd, 1, data, len, waitForGpio, verify);
}

int16_t Module::SPIreadStream(const uint8_t *cmd, uint8_t cmd_len, uint8_t *data, size_t len,
                              bool waitForGpio, bool verify) {
    // A status-only read has no data, but still takes the read path.
    uint8_t none = 0;
    int16_t state = transfer(cmd, cmd_len, nullptr, 0, data != nullptr ? data : &none,
                             data != nullptr ? len : 0, waitForGpio);
    if (state != RADIOLIB_ERR_NONE || !verify) return state;
    return checkStatus(_last_status);
}
