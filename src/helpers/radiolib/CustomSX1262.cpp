#include "CustomSX1262.h"

#include <Arduino.h>

namespace {

// The node's radio settings at start-up.
constexpr float INIT_FREQ_MHZ = 869.618f;
constexpr float INIT_BW_KHZ = 62.5f;
constexpr uint8_t INIT_SF = 8;
constexpr uint8_t INIT_CR = 5;
constexpr uint8_t INIT_SYNC_WORD = 0x12;
constexpr int8_t INIT_POWER_DBM = 22;
constexpr uint16_t INIT_PREAMBLE_SYMBOLS = 16;
constexpr float INIT_TCXO_VOLTAGE = 1.8f;
constexpr float CURRENT_LIMIT_MA = 140.0f;

// Interrupt status bits the detector reads (chip IRQ word).
constexpr uint32_t ACTIVITY_BITS = sx126x::IRQ_PREAMBLE_DETECTED | sx126x::IRQ_SYNC_WORD_VALID |
                                   sx126x::IRQ_HEADER_VALID | sx126x::IRQ_HEADER_ERR;

}  // namespace

bool CustomSX1262::std_init(SPIClass *) {
    int16_t status = begin(INIT_FREQ_MHZ, INIT_BW_KHZ, INIT_SF, INIT_CR, INIT_SYNC_WORD,
                           INIT_POWER_DBM, INIT_PREAMBLE_SYMBOLS, INIT_TCXO_VOLTAGE, false);
    // An invalid or failed command at start-up usually means a crystal where a TCXO was
    // expected: try again without the TCXO supply.
    if (status == RADIOLIB_ERR_SPI_CMD_INVALID || status == RADIOLIB_ERR_SPI_CMD_FAILED) {
        status = begin(INIT_FREQ_MHZ, INIT_BW_KHZ, INIT_SF, INIT_CR, INIT_SYNC_WORD, INIT_POWER_DBM,
                       INIT_PREAMBLE_SYMBOLS, 0.0f, false);
    }
    if (status != RADIOLIB_ERR_NONE) {
        Serial.print("ERROR: radio init failed: ");
        Serial.println(int(status));
        return false;
    }
    setCRC(1, 0x1D0F, 0x1021, true);
    setCurrentLimit(CURRENT_LIMIT_MA);
    setDio2AsRfSwitch(true);
    setRxBoostedGainMode(true, true);
    return true;
}

int16_t CustomSX1262::startReceive() {
    return SX1262::startReceive(sx126x::RX_TIMEOUT_CONTINUOUS, RX_IRQ_FLAGS, RX_IRQ_MASK, 0);
}

bool CustomSX1262::isReceiving() {
    uint32_t irq = getIrqFlags();
    uint32_t now = uint32_t(getMod()->hal->millis());

    if (irq & sx126x::IRQ_HEADER_ERR) {
        clearIrqFlags(ACTIVITY_BITS);
        _activityAt = 0;
        _headerSeen = false;
        return false;
    }
    if (!(irq & sx126x::IRQ_HEADER_VALID) && _headerSeen) {
        // The packet ended or was dropped.
        _activityAt = 0;
        _headerSeen = false;
        return false;
    }
    if (irq & sx126x::IRQ_HEADER_VALID) {
        if (!_headerSeen) {
            _headerSeen = true;
            _activityAt = now;
        }
        if (now - _activityAt > _maxPayloadMillis) {
            // A header that outlived the longest packet is stale.
            clearIrqFlags(ACTIVITY_BITS);
            _activityAt = 0;
            _headerSeen = false;
            return false;
        }
        return true;
    }
    if (irq & sx126x::IRQ_PREAMBLE_DETECTED) {
        if (_activityAt == 0) _activityAt = now;
        if (now - _activityAt > _preambleMillis) {
            // A false or abandoned preamble.
            clearIrqFlags(sx126x::IRQ_PREAMBLE_DETECTED);
            _activityAt = 0;
            return false;
        }
        return true;
    }
    _activityAt = 0;
    _headerSeen = false;
    return false;
}

bool CustomSX1262::getRxBoostedGainMode() {
    uint8_t gain = 0;
    readRegister(sx126x::REG_RX_GAIN, &gain, 1);
    return gain == sx126x::RX_GAIN_BOOSTED;
}
