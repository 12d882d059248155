#include "SX1262.h"

#include <cmath>

using namespace sx126x;

namespace {

// Status of a chain of steps: the first failure wins.
#define RETURN_ON_ERROR(expr)                           \
    do {                                                \
        int16_t state_ = (expr);                        \
        if (state_ != RADIOLIB_ERR_NONE) return state_; \
    } while (0)

bool bandwidthCode(float bw_khz, uint8_t &code) {
    struct Entry {
        float khz;
        uint8_t code;
    };
    static constexpr Entry table[] = {
        {7.8f, LORA_BW_7_8},   {10.4f, LORA_BW_10_4},   {15.6f, LORA_BW_15_6},
        {20.8f, LORA_BW_20_8}, {31.25f, LORA_BW_31_25}, {41.7f, LORA_BW_41_7},
        {62.5f, LORA_BW_62_5}, {125.0f, LORA_BW_125},   {250.0f, LORA_BW_250},
        {500.0f, LORA_BW_500},
    };
    for (const Entry &e : table) {
        // Accepts the nominal and the exact value (7.8 and 7.8125, 41.7 and 41.667).
        if (std::fabs(bw_khz - e.khz) < 0.05f) {
            code = e.code;
            return true;
        }
    }
    return false;
}

bool codingRateCode(uint8_t cr, bool long_interleave, uint8_t &code) {
    if (cr < 5 || cr > 8) return false;
    if (!long_interleave) {
        code = uint8_t(cr - 4);
        return true;
    }
    // The long interleaver exists for 4/5, 4/6 and 4/8 only (DS Table 13-49).
    switch (cr) {
        case 5:
            code = LORA_CR_4_5_LI;
            return true;
        case 6:
            code = LORA_CR_4_6_LI;
            return true;
        case 8:
            code = LORA_CR_4_8_LI;
            return true;
        default:
            return false;
    }
}

bool tcxoCode(float voltage, uint8_t &code) {
    static constexpr float volts[] = {1.6f, 1.7f, 1.8f, 2.2f, 2.4f, 2.7f, 3.0f, 3.3f};
    for (uint8_t i = 0; i <= TCXO_3_3V; i++) {
        if (std::fabs(voltage - volts[i]) < 0.001f) {
            code = i;
            return true;
        }
    }
    return false;
}

bool validFrequency(float freq_mhz) {
    return freq_mhz >= 150.0f && freq_mhz <= 960.0f;
}

// CalibrateImage band in 4 MHz steps (DS §9.2.1): the standard pairs of the ISM bands, else
// the 4 MHz steps around the frequency.
uint16_t imageBand(float freq_mhz) {
    if (freq_mhz > 900.0f) return 0xE1E9;
    if (freq_mhz > 850.0f) return 0xD7DB;
    if (freq_mhz > 770.0f) return 0xC1C5;
    if (freq_mhz > 460.0f) return 0x7581;
    if (freq_mhz > 425.0f) return 0x6B6F;
    unsigned low = unsigned(std::floor(freq_mhz / 4.0f));
    unsigned high = unsigned(std::ceil(freq_mhz / 4.0f));
    if (high == low) high++;
    return uint16_t(low << 8 | high);
}

// RF frequency in PLL steps of 32 MHz / 2^25, rounded to nearest (DS §13.4.1). A float in MHz
// is only good to about 60 Hz near 900 MHz, so the frequency is first rounded to 100 Hz: a
// channel given with up to four decimals (869.618) lands exactly on its value.
uint32_t pllSteps(float freq_mhz) {
    uint64_t hz = uint64_t(std::llround(double(freq_mhz) * 1e4)) * 100;
    return uint32_t(((hz << 25) + 16000000u) / 32000000u);
}

}  // namespace

SX1262::SX1262(Module *mod) : mod(mod), cmd(*mod) {}

uint16_t SX1262::chipIrqFor(uint32_t generic_flags) {
    // The generic sources are numbered like the chip's IRQ bits (DS Table 13-29).
    static constexpr uint16_t chip_bit[] = {
        IRQ_TX_DONE,    IRQ_RX_DONE, IRQ_PREAMBLE_DETECTED, IRQ_SYNC_WORD_VALID, IRQ_HEADER_VALID,
        IRQ_HEADER_ERR, IRQ_CRC_ERR, IRQ_CAD_DONE,          IRQ_CAD_DETECTED,    IRQ_TIMEOUT,
    };
    uint16_t irq = 0;
    for (uint32_t i = 0; i < sizeof(chip_bit) / sizeof(chip_bit[0]); i++) {
        if (generic_flags & radiolibIrqBit(i)) irq |= chip_bit[i];
    }
    return irq;
}

int16_t SX1262::begin(float freq, float bw, uint8_t sf, uint8_t cr, uint8_t syncWord, int8_t power,
                      uint16_t preambleLength, float tcxoVoltage, bool useRegulatorLDO) {
    uint8_t bw_code, cr_code, tcxo;
    if (!validFrequency(freq)) return RADIOLIB_ERR_INVALID_FREQUENCY;
    if (!bandwidthCode(bw, bw_code)) return RADIOLIB_ERR_INVALID_BANDWIDTH;
    if (sf < 5 || sf > 12) return RADIOLIB_ERR_INVALID_SPREADING_FACTOR;
    if (!codingRateCode(cr, false, cr_code)) return RADIOLIB_ERR_INVALID_CODING_RATE;
    if (power < POWER_MIN_DBM || power > POWER_MAX_DBM) return RADIOLIB_ERR_INVALID_OUTPUT_POWER;
    if (preambleLength == 0) return RADIOLIB_ERR_INVALID_PREAMBLE_LENGTH;
    if (tcxoVoltage > 0.0f && !tcxoCode(tcxoVoltage, tcxo))
        return RADIOLIB_ERR_INVALID_TCXO_VOLTAGE;

    freq_mhz = freq;
    bw_khz = bw;
    _bw_code = bw_code;
    spreading_factor = sf;
    coding_rate = cr;
    _cr_code = cr_code;
    _sync_word = syncWord;
    _power_dbm = power;
    preamble_symbols = preambleLength;
    _tcxo_voltage = tcxoVoltage > 0.0f ? tcxoVoltage : 0.0f;
    _regulator_ldo = useRegulatorLDO;
    _current_limit_ma = -1;
    _dio2_rf_switch = false;
    _boosted_gain = false;
    _boosted_gain_persist = false;
    _crc_on = true;

    mod->init();
    _asleep = false;
    RETURN_ON_ERROR(mod->hardReset());
    return configureChip();
}

// Brings a chip that has just come up with reset values (NRESET, power-on or a cold wake) to
// the remembered configuration, in the order the chip needs: standby, clock, packet type,
// then modulation before packet parameters (DS §14.2).
int16_t SX1262::configureChip() {
    _image_band = 0;
    _iq_fixed = false;
    _rx_armed = false;
    _rx_status_fresh = false;
    _rx_rearm_needless = false;
    _pkt_status_valid = false;
    _packet_len_cfg = MAX_PAYLOAD_BYTES;

    RETURN_ON_ERROR(cmd.setStandby(STANDBY_RC));
    if (_tcxo_voltage > 0.0f) {
        uint8_t code = 0;
        tcxoCode(_tcxo_voltage, code);
        RETURN_ON_ERROR(
            cmd.setDio3AsTcxoCtrl(code, _tcxo_delay_us * RTC_STEPS_PER_MS / RTC_STEP_NUMERATOR_US));
        // The oscillator check failed at power-on before the TCXO had power: clear it and
        // calibrate again on the running TCXO (DS §9.2.1).
        RETURN_ON_ERROR(cmd.clearDeviceErrors());
        RETURN_ON_ERROR(cmd.calibrate(CALIBRATE_ALL));
    }
    RETURN_ON_ERROR(cmd.setPacketType(PACKET_TYPE_LORA));
    // After a transmission the oscillator stays on: from STDBY_RC the way back to receive
    // would wait for the TCXO to start again (its whole start-up delay, 5 ms by default).
    RETURN_ON_ERROR(cmd.setRxTxFallbackMode(idleStandby() == STANDBY_XOSC ? FALLBACK_STDBY_XOSC
                                                                          : FALLBACK_STDBY_RC));
    RETURN_ON_ERROR(cmd.setRegulatorMode(_regulator_ldo ? REGULATOR_LDO : REGULATOR_DC_DC));
    RETURN_ON_ERROR(cmd.setBufferBaseAddress(0, 0));
    RETURN_ON_ERROR(cmd.setDioIrqParams(IRQ_NONE, IRQ_NONE, IRQ_NONE, IRQ_NONE));
    RETURN_ON_ERROR(cmd.clearIrqStatus(IRQ_ALL));
    RETURN_ON_ERROR(applyModulation());
    RETURN_ON_ERROR(applyPacketParams(MAX_PAYLOAD_BYTES));
    RETURN_ON_ERROR(applySyncWord());
    RETURN_ON_ERROR(applyFrequency());
    RETURN_ON_ERROR(applyPower());
    if (_current_limit_ma >= 0) RETURN_ON_ERROR(setCurrentLimit(_current_limit_ma));
    if (_dio2_rf_switch) RETURN_ON_ERROR(cmd.setDio2AsRfSwitchCtrl(true));
    if (_boosted_gain) RETURN_ON_ERROR(setRxBoostedGainMode(true, _boosted_gain_persist));
    return RADIOLIB_ERR_NONE;
}

int16_t SX1262::ensureAwake() {
    if (!_asleep) return RADIOLIB_ERR_NONE;
    // The falling chip select of this transaction wakes the chip; BUSY falls once it is up.
    RETURN_ON_ERROR(cmd.wake());
    _asleep = false;
    if (!mod->waitForGpioLow(BUSY_TIMEOUT_MS)) return RADIOLIB_ERR_SPI_CMD_TIMEOUT;
    if (_cold_sleep) return configureChip();
    return RADIOLIB_ERR_NONE;
}

int16_t SX1262::setBits(uint16_t address, uint8_t set, uint8_t clear) {
    uint8_t value = 0;
    RETURN_ON_ERROR(cmd.readRegister(address, &value, 1));
    uint8_t next = uint8_t((value & ~clear) | set);
    if (next == value) return RADIOLIB_ERR_NONE;
    return cmd.writeRegister(address, &next, 1);
}

int16_t SX1262::applyModulation() {
    _rx_rearm_needless = false;
    _ldro = loraSymbolUs(spreading_factor, _bw_code) >= LDRO_SYMBOL_US;
    RETURN_ON_ERROR(cmd.setModulationParamsLoRa(spreading_factor, _bw_code, _cr_code, _ldro));
    // DS §15.1: bit 2 of the TX modulation register is 0 only for a 500 kHz LoRa bandwidth.
    return _bw_code == LORA_BW_500 ? setBits(REG_TX_MODULATION, 0, TX_MODULATION_NARROW_BIT)
                                   : setBits(REG_TX_MODULATION, TX_MODULATION_NARROW_BIT, 0);
}

int16_t SX1262::applyPacketParams(uint8_t payload_len) {
    _rx_rearm_needless = false;
    RETURN_ON_ERROR(cmd.setPacketParamsLoRa(preamble_symbols, LORA_HEADER_EXPLICIT, payload_len,
                                            _crc_on ? LORA_CRC_ON : LORA_CRC_OFF,
                                            LORA_IQ_STANDARD));
    _packet_len_cfg = payload_len;
    if (_iq_fixed) return RADIOLIB_ERR_NONE;
    // DS §15.4: with standard IQ bit 2 of the IQ polarity register must be set.
    RETURN_ON_ERROR(setBits(REG_IQ_POLARITY, IQ_POLARITY_STANDARD_BIT, 0));
    _iq_fixed = true;
    return RADIOLIB_ERR_NONE;
}

int16_t SX1262::applySyncWord() {
    // The byte's nibbles go to the high nibbles of the two registers; the low nibbles keep
    // their value (reference §4.1).
    _rx_rearm_needless = false;
    RETURN_ON_ERROR(setBits(REG_LORA_SYNC_WORD_MSB, uint8_t(_sync_word & 0xF0), 0xF0));
    return setBits(REG_LORA_SYNC_WORD_LSB, uint8_t((_sync_word & 0x0F) << 4), 0xF0);
}

int16_t SX1262::applyFrequency() {
    _rx_rearm_needless = false;
    uint16_t band = imageBand(freq_mhz);
    if (band != _image_band) {
        bool was_receiving = _rx_armed;
        RETURN_ON_ERROR(calibrateImage(freq_mhz));
        RETURN_ON_ERROR(cmd.setRfFrequency(pllSteps(freq_mhz)));
        if (was_receiving) return startReceive(_rx_timeout, _rx_irq_flags, _rx_irq_mask, 0);
        return RADIOLIB_ERR_NONE;
    }
    return cmd.setRfFrequency(pllSteps(freq_mhz));
}

int16_t SX1262::applyPower() {
    // One PA configuration for all powers; the level is set by SetTxParams (DS §13.1.14).
    RETURN_ON_ERROR(
        cmd.setPaConfig(PA_DUTY_CYCLE_22DBM, PA_HP_MAX_22DBM, PA_DEVICE_SX1262, PA_LUT));
    // SetPaConfig reloads the PA's default current limit.
    if (_current_limit_ma >= 0) RETURN_ON_ERROR(setCurrentLimit(_current_limit_ma));
    RETURN_ON_ERROR(cmd.setTxParams(_power_dbm, RAMP_40_US));
    // DS §15.2: better tolerance of antenna mismatch on the SX1262.
    return setBits(REG_TX_CLAMP_CONFIG, TX_CLAMP_BITS, 0);
}

int16_t SX1262::applyRetention(uint16_t address) {
    uint8_t list[1 + 2 * RETENTION_LIST_SLOTS] = {};
    RETURN_ON_ERROR(cmd.readRegister(REG_RETENTION_LIST, list, sizeof(list)));
    uint8_t count = list[0] <= RETENTION_LIST_SLOTS ? list[0] : RETENTION_LIST_SLOTS;
    for (uint8_t i = 0; i < count; i++) {
        if (uint16_t(list[1 + 2 * i] << 8 | list[2 + 2 * i]) == address) return RADIOLIB_ERR_NONE;
    }
    if (count == RETENTION_LIST_SLOTS) return RADIOLIB_ERR_SPI_WRITE_FAILED;
    list[1 + 2 * count] = uint8_t(address >> 8);
    list[2 + 2 * count] = uint8_t(address);
    list[0] = uint8_t(count + 1);
    return cmd.writeRegister(REG_RETENTION_LIST, list, sizeof(list));
}

LoRaFrameTiming SX1262::timing() const {
    LoRaFrameTiming t;
    t.sf = spreading_factor;
    t.bw_code = _bw_code;
    t.cr = _cr_code;
    t.ldro = loraSymbolUs(spreading_factor, _bw_code) >= LDRO_SYMBOL_US;
    t.preamble_symbols = preamble_symbols;
    t.explicit_header = true;
    t.crc_on = _crc_on;
    return t;
}

int16_t SX1262::setFrequency(float freq) {
    if (!validFrequency(freq)) return RADIOLIB_ERR_INVALID_FREQUENCY;
    RETURN_ON_ERROR(ensureAwake());
    freq_mhz = freq;
    return applyFrequency();
}

int16_t SX1262::setBandwidth(float bw) {
    uint8_t code;
    if (!bandwidthCode(bw, code)) return RADIOLIB_ERR_INVALID_BANDWIDTH;
    RETURN_ON_ERROR(ensureAwake());
    bw_khz = bw;
    _bw_code = code;
    return applyModulation();
}

int16_t SX1262::setSpreadingFactor(uint8_t sf) {
    if (sf < 5 || sf > 12) return RADIOLIB_ERR_INVALID_SPREADING_FACTOR;
    RETURN_ON_ERROR(ensureAwake());
    spreading_factor = sf;
    return applyModulation();
}

int16_t SX1262::setCodingRate(uint8_t cr, bool longInterleave) {
    uint8_t code;
    if (!codingRateCode(cr, longInterleave, code)) return RADIOLIB_ERR_INVALID_CODING_RATE;
    RETURN_ON_ERROR(ensureAwake());
    coding_rate = cr;
    _cr_code = code;
    return applyModulation();
}

int16_t SX1262::setSyncWord(uint8_t sync_word) {
    RETURN_ON_ERROR(ensureAwake());
    _sync_word = sync_word;
    return applySyncWord();
}

int16_t SX1262::setPreambleLength(size_t symbols) {
    if (symbols == 0 || symbols > 0xFFFF) return RADIOLIB_ERR_INVALID_PREAMBLE_LENGTH;
    RETURN_ON_ERROR(ensureAwake());
    preamble_symbols = uint16_t(symbols);
    return applyPacketParams(_packet_len_cfg);
}

int16_t SX1262::setOutputPower(int8_t power) {
    if (power < POWER_MIN_DBM || power > POWER_MAX_DBM) return RADIOLIB_ERR_INVALID_OUTPUT_POWER;
    RETURN_ON_ERROR(ensureAwake());
    _power_dbm = power;
    return applyPower();
}

int16_t SX1262::setCRC(uint8_t len, uint16_t, uint16_t, bool) {
    RETURN_ON_ERROR(ensureAwake());
    _crc_on = len > 0;
    return applyPacketParams(_packet_len_cfg);
}

int16_t SX1262::setCurrentLimit(float limit_ma) {
    if (!(limit_ma >= 0.0f && limit_ma <= OCP_MAX_MA)) return RADIOLIB_ERR_INVALID_CURRENT_LIMIT;
    RETURN_ON_ERROR(ensureAwake());
    _current_limit_ma = limit_ma;
    uint8_t raw = uint8_t(limit_ma / OCP_STEP_MA);
    return cmd.writeRegister(REG_OCP, &raw, 1);
}

int16_t SX1262::setDio2AsRfSwitch(bool enable) {
    RETURN_ON_ERROR(ensureAwake());
    _dio2_rf_switch = enable;
    return cmd.setDio2AsRfSwitchCtrl(enable);
}

int16_t SX1262::setRxBoostedGainMode(bool rxbgm, bool persist) {
    RETURN_ON_ERROR(ensureAwake());
    _boosted_gain = rxbgm;
    _boosted_gain_persist = persist;
    _rx_rearm_needless = false;
    uint8_t gain = rxbgm ? RX_GAIN_BOOSTED : RX_GAIN_POWER_SAVING;
    RETURN_ON_ERROR(cmd.writeRegister(REG_RX_GAIN, &gain, 1));
    // The gain register is lost in sleep unless it is on the retention list (DS §9.6).
    if (persist) return applyRetention(REG_RX_GAIN);
    return RADIOLIB_ERR_NONE;
}

int16_t SX1262::setTCXO(float voltage, uint32_t delay_us) {
    uint8_t code;
    if (!tcxoCode(voltage, code)) return RADIOLIB_ERR_INVALID_TCXO_VOLTAGE;
    RETURN_ON_ERROR(ensureAwake());
    _tcxo_voltage = voltage;
    _tcxo_delay_us = delay_us;
    RETURN_ON_ERROR(standby(STANDBY_RC, true));
    RETURN_ON_ERROR(
        cmd.setDio3AsTcxoCtrl(code, delay_us * RTC_STEPS_PER_MS / RTC_STEP_NUMERATOR_US));
    RETURN_ON_ERROR(cmd.clearDeviceErrors());
    return cmd.calibrate(CALIBRATE_ALL);
}

int16_t SX1262::calibrateImage(float freq) {
    if (!validFrequency(freq)) return RADIOLIB_ERR_INVALID_FREQUENCY;
    // Image calibration runs in STDBY_RC only (DS §13.1.13).
    RETURN_ON_ERROR(standby(STANDBY_RC, true));
    uint16_t band = imageBand(freq);
    RETURN_ON_ERROR(cmd.calibrateImage(uint8_t(band >> 8), uint8_t(band)));
    _image_band = band;
    return RADIOLIB_ERR_NONE;
}

int16_t SX1262::standby() {
    return standby(STANDBY_RC, true);
}

int16_t SX1262::standby(uint8_t mode, bool wakeup) {
    if (_asleep && !wakeup) return RADIOLIB_ERR_NONE;
    RETURN_ON_ERROR(ensureAwake());
    _rx_armed = false;
    _rx_status_fresh = false;
    return cmd.setStandby(mode);
}

int16_t SX1262::sleep() {
    return sleep(true);
}

int16_t SX1262::sleep(bool retainConfig) {
    if (_asleep) return RADIOLIB_ERR_NONE;
    // SetSleep is accepted from standby only (DS §13.1.1).
    RETURN_ON_ERROR(cmd.setStandby(STANDBY_RC));
    RETURN_ON_ERROR(cmd.setSleep(retainConfig ? SLEEP_WARM_START : SLEEP_COLD_START));
    _asleep = true;
    _cold_sleep = !retainConfig;
    _rx_armed = false;
    _rx_status_fresh = false;
    // Chip select must stay high while the chip goes to sleep (DS §13.1.1).
    mod->hal->delayMicroseconds(SLEEP_SETTLE_US);
    return RADIOLIB_ERR_NONE;
}

int16_t SX1262::startTransmit(const uint8_t *data, size_t len, uint8_t) {
    if (len > MAX_PAYLOAD_BYTES) return RADIOLIB_ERR_PACKET_TOO_LONG;
    // Reception stops first, so no arriving frame is written into the buffer being loaded.
    // The oscillator keeps running, or the frame would start a whole TCXO start-up late.
    RETURN_ON_ERROR(standby(idleStandby(), true));
    RETURN_ON_ERROR(
        cmd.setDioIrqParams(IRQ_TX_DONE | IRQ_TIMEOUT, IRQ_TX_DONE, IRQ_NONE, IRQ_NONE));
    RETURN_ON_ERROR(applyPacketParams(uint8_t(len)));
    // Both base addresses stay 0 from configureChip on (retained in warm sleep, set again
    // after a cold one), so the frame goes to offset 0 without setting them again.
    RETURN_ON_ERROR(cmd.writeBuffer(0, data, len));
    RETURN_ON_ERROR(cmd.clearIrqStatus(IRQ_ALL));
    return cmd.setTx(TX_TIMEOUT_NONE);
}

int16_t SX1262::finishTransmit() {
    RETURN_ON_ERROR(ensureAwake());
    RETURN_ON_ERROR(cmd.clearIrqStatus(IRQ_ALL));
    // Receive follows at once as a rule: keep the oscillator running for it.
    return standby(idleStandby(), true);
}

uint8_t SX1262::idleStandby() const {
    return _tcxo_voltage > 0.0f ? STANDBY_XOSC : STANDBY_RC;
}

int16_t SX1262::startReceive() {
    return startReceive(
        RX_TIMEOUT_CONTINUOUS,
        radiolibIrqBit(RADIOLIB_IRQ_RX_DONE) | radiolibIrqBit(RADIOLIB_IRQ_TIMEOUT) |
            radiolibIrqBit(RADIOLIB_IRQ_CRC_ERR) | radiolibIrqBit(RADIOLIB_IRQ_HEADER_ERR),
        radiolibIrqBit(RADIOLIB_IRQ_RX_DONE), 0);
}

int16_t SX1262::startReceive(uint32_t timeout, uint32_t irqFlags, uint32_t irqMask, size_t) {
    RETURN_ON_ERROR(ensureAwake());
    // Still in continuous RX with these settings and no flag left behind (the chip stays in RX
    // after each frame, reference §2.4): SetRx again would only restart a reception that may
    // already have begun on the next frame.
    if (_rx_armed && _rx_rearm_needless && timeout == RX_TIMEOUT_CONTINUOUS &&
        _rx_timeout == timeout && _rx_irq_flags == irqFlags && _rx_irq_mask == irqMask) {
        return RADIOLIB_ERR_NONE;
    }
    uint16_t irq = chipIrqFor(irqFlags);
    uint16_t dio1 = uint16_t(chipIrqFor(irqMask) & irq);
    RETURN_ON_ERROR(cmd.setDioIrqParams(irq, dio1, IRQ_NONE, IRQ_NONE));
    // After a transmission the length field holds the frame sent; receive takes any length.
    if (_packet_len_cfg != MAX_PAYLOAD_BYTES) RETURN_ON_ERROR(applyPacketParams(MAX_PAYLOAD_BYTES));
    RETURN_ON_ERROR(cmd.clearIrqStatus(IRQ_ALL));
    RETURN_ON_ERROR(cmd.setRx(timeout & RX_TIMEOUT_CONTINUOUS));
    _rx_armed = true;
    _rx_status_fresh = false;
    _rx_rearm_needless = true;
    _rx_timeout = timeout;
    _rx_irq_flags = irqFlags;
    _rx_irq_mask = irqMask;
    return RADIOLIB_ERR_NONE;
}

size_t SX1262::getPacketLength(bool update) {
    if (update) {
        // A frame is being fetched: until readData clears its flags, re-arming must clear them.
        _rx_rearm_needless = false;
        _pkt_status_valid = false;
        if (ensureAwake() != RADIOLIB_ERR_NONE) return 0;
        if (cmd.getRxBufferStatus(_rx_len, _rx_start) != RADIOLIB_ERR_NONE) return 0;
        _rx_status_fresh = true;
    }
    return _rx_len;
}

int16_t SX1262::readData(uint8_t *data, size_t len) {
    RETURN_ON_ERROR(ensureAwake());
    uint16_t irq = 0;
    RETURN_ON_ERROR(cmd.getIrqStatus(irq));
    // The length the caller was just given is the frame to read: no need to ask again.
    if (!_rx_status_fresh) RETURN_ON_ERROR(cmd.getRxBufferStatus(_rx_len, _rx_start));
    _rx_status_fresh = false;
    size_t n = len == 0 || len > _rx_len ? _rx_len : len;
    int16_t state = cmd.readBuffer(_rx_start, data, n);
    // Taken before the clear, which keeps BUSY high for a moment: the caller's RSSI and SNR
    // questions that follow are then answered without waiting for the chip.
    _pkt_status_valid =
        cmd.getPacketStatus(_pkt_status[0], _pkt_status[1], _pkt_status[2]) == RADIOLIB_ERR_NONE;
    // Clear exactly what was read, so a flag raised meanwhile by the next frame survives.
    int16_t cleared = cmd.clearIrqStatus(irq);
    RETURN_ON_ERROR(state);
    RETURN_ON_ERROR(cleared);
    _rx_rearm_needless = true;
    // A frame that reached RxDone is judged by its own CRC flag. HeaderErr never comes with
    // RxDone: it belongs to an earlier frame the chip gave up while listening on, and must not
    // condemn this one.
    if (irq & IRQ_RX_DONE)
        return (irq & IRQ_CRC_ERR) ? RADIOLIB_ERR_CRC_MISMATCH : RADIOLIB_ERR_NONE;
    if (irq & IRQ_HEADER_ERR) return RADIOLIB_ERR_LORA_HEADER_DAMAGED;
    return RADIOLIB_ERR_RX_TIMEOUT;
}

bool SX1262::waitForIrqPin(uint32_t timeout_ms) {
    RadioLibHal *hal = mod->hal;
    unsigned long start = hal->millis();
    while (hal->digitalRead(mod->getIrq()) != hal->GpioLevelHigh) {
        if (hal->millis() - start >= timeout_ms) return false;
        hal->yield();
    }
    return true;
}

int16_t SX1262::scanChannel() {
    RETURN_ON_ERROR(standby(STANDBY_RC, true));
    RETURN_ON_ERROR(
        cmd.setDioIrqParams(IRQ_CAD_DONE | IRQ_CAD_DETECTED, IRQ_CAD_DONE, IRQ_NONE, IRQ_NONE));
    RETURN_ON_ERROR(cmd.clearIrqStatus(IRQ_ALL));
    RETURN_ON_ERROR(cmd.setCadParams(CAD_ON_8_SYMB, uint8_t(spreading_factor + CAD_DET_PEAK_BASE),
                                     CAD_DET_MIN, CAD_EXIT_STDBY, 0));
    RETURN_ON_ERROR(cmd.setCad());
    // The scan takes its symbols plus about half a symbol of processing (DS §6.1.5); allow
    // twice that and the TCXO start.
    uint32_t scan_ms = (CAD_SYMBOLS + 1) * loraSymbolUs(spreading_factor, _bw_code) / 1000;
    bool done = waitForIrqPin(2 * scan_ms + _tcxo_delay_us / 1000 + 20);
    uint16_t irq = 0;
    int16_t state = cmd.getIrqStatus(irq);
    cmd.clearIrqStatus(IRQ_ALL);
    if (!done) {
        standby();
        return RADIOLIB_ERR_RX_TIMEOUT;
    }
    RETURN_ON_ERROR(state);
    return (irq & IRQ_CAD_DETECTED) ? RADIOLIB_LORA_DETECTED : RADIOLIB_CHANNEL_FREE;
}

float SX1262::getRSSI(bool packet) {
    if (ensureAwake() != RADIOLIB_ERR_NONE) return 0.0f;
    uint8_t raw = 0;
    if (packet && _pkt_status_valid) {
        raw = _pkt_status[0];
    } else if (packet) {
        uint8_t snr, signal;
        cmd.getPacketStatus(raw, snr, signal);
    } else {
        cmd.getRssiInst(raw);
    }
    return -float(raw) / 2.0f;
}

float SX1262::getSNR() {
    if (ensureAwake() != RADIOLIB_ERR_NONE) return 0.0f;
    uint8_t rssi, snr = 0, signal;
    if (_pkt_status_valid) {
        snr = _pkt_status[1];
    } else {
        cmd.getPacketStatus(rssi, snr, signal);
    }
    // Signed quarter dB (DS §13.5.3).
    return float(int8_t(snr)) / 4.0f;
}

uint32_t SX1262::getTimeOnAir(size_t len) {
    return loraTimeOnAirUs(timing(), uint32_t(len));
}

int32_t SX1262::random(int32_t max) {
    if (max <= 0) return 0;
    if (ensureAwake() != RADIOLIB_ERR_NONE) return 0;
    // Semtech's procedure: the receiver samples noise with LNA and mixer off (reference §4.6).
    uint8_t lna = 0, mixer = 0;
    cmd.readRegister(REG_ANA_LNA, &lna, 1);
    cmd.readRegister(REG_ANA_MIXER, &mixer, 1);
    uint8_t quiet_lna = uint8_t(lna & ~0x01), quiet_mixer = uint8_t(mixer & ~0x80);
    cmd.writeRegister(REG_ANA_LNA, &quiet_lna, 1);
    cmd.writeRegister(REG_ANA_MIXER, &quiet_mixer, 1);
    cmd.setDioIrqParams(IRQ_NONE, IRQ_NONE, IRQ_NONE, IRQ_NONE);
    cmd.setRx(RX_TIMEOUT_CONTINUOUS);
    uint8_t r[4] = {};
    cmd.readRegister(REG_RANDOM_NUMBER_0, r, sizeof(r));
    standby();
    cmd.writeRegister(REG_ANA_LNA, &lna, 1);
    cmd.writeRegister(REG_ANA_MIXER, &mixer, 1);
    uint32_t value = uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3];
    return int32_t(value % uint32_t(max));
}

int32_t SX1262::random(int32_t min, int32_t max) {
    if (max <= min) return min;
    return min + random(max - min);
}

uint32_t SX1262::getIrqFlags() {
    uint16_t irq = 0;
    if (ensureAwake() != RADIOLIB_ERR_NONE) return 0;
    cmd.getIrqStatus(irq);
    return irq;
}

int16_t SX1262::clearIrqFlags(uint32_t bits) {
    RETURN_ON_ERROR(ensureAwake());
    return cmd.clearIrqStatus(uint16_t(bits));
}

int16_t SX1262::readRegister(uint16_t address, uint8_t *data, uint8_t numBytes) {
    RETURN_ON_ERROR(ensureAwake());
    return cmd.readRegister(address, data, numBytes);
}

int16_t SX1262::writeRegister(uint16_t address, const uint8_t *data, uint8_t numBytes) {
    RETURN_ON_ERROR(ensureAwake());
    return cmd.writeRegister(address, data, numBytes);
}

void SX1262::setPacketReceivedAction(void (*func)()) {
    RadioLibHal *hal = mod->hal;
    hal->attachInterrupt(hal->pinToInterrupt(mod->getIrq()), func, hal->GpioInterruptRising);
}

void SX1262::clearPacketReceivedAction() {
    mod->hal->detachInterrupt(mod->hal->pinToInterrupt(mod->getIrq()));
}
