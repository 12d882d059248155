#pragma once

#include <cstddef>
#include <cstdint>

#include "LoRaTimeOnAir.h"
#include "Module.h"
#include "PhysicalLayer.h"
#include "RadioLibStatus.h"
#include "SX126xCommands.h"
#include "SX126xDefs.h"

// LoRa driver for the Semtech SX1262 over the command layer. It remembers the whole
// configuration, so a chip that lost it (reset, cold sleep) is brought back to the same state.
// Every call runs on the main thread; waits are bounded and go through the HAL.
class SX1262 : public PhysicalLayer {
  public:
    explicit SX1262(Module *mod);

    // Resets the chip and configures LoRa. freq in MHz, bw in kHz, cr the denominator 5..8,
    // power in dBm, preamble in symbols; tcxoVoltage 0 for a crystal, otherwise the voltage
    // that DIO3 supplies to the TCXO.
    int16_t begin(float freq = 434.0f, float bw = 125.0f, uint8_t sf = 9, uint8_t cr = 7,
                  uint8_t syncWord = 0x12, int8_t power = 10, uint16_t preambleLength = 8,
                  float tcxoVoltage = 1.6f, bool useRegulatorLDO = false);

    // Configuration.
    int16_t setFrequency(float freq_mhz) override;
    int16_t setBandwidth(float bw_khz);
    int16_t setSpreadingFactor(uint8_t sf);
    int16_t setCodingRate(uint8_t cr, bool longInterleave = false);
    int16_t setSyncWord(uint8_t sync_word);
    int16_t setPreambleLength(size_t symbols) override;
    int16_t setOutputPower(int8_t power_dbm) override;
    // LoRa knows only CRC on (len > 0) or off; the seed and polynomial are fixed.
    int16_t setCRC(uint8_t len, uint16_t initial = 0x1D0F, uint16_t polynomial = 0x1021,
                   bool inverted = true);
    int16_t setCurrentLimit(float current_limit_ma);
    int16_t setDio2AsRfSwitch(bool enable = true);
    // persist: keep the gain setting over warm sleep (the register joins the retention list).
    int16_t setRxBoostedGainMode(bool rxbgm, bool persist = true);
    int16_t setTCXO(float voltage, uint32_t delay_us = sx126x::TCXO_DELAY_US);
    // Image calibration for the band around freq_mhz; leaves the chip in standby.
    int16_t calibrateImage(float freq_mhz);

    // Modes.
    int16_t standby() override;
    int16_t standby(uint8_t mode, bool wakeup = true);
    int16_t sleep() override;
    int16_t sleep(bool retainConfig);

    int16_t startTransmit(const uint8_t *data, size_t len, uint8_t addr = 0) override;
    int16_t finishTransmit() override;
    // Continuous reception, DIO1 on receive-done.
    int16_t startReceive() override;
    // timeout in RTC steps (0xFFFFFF continuous); irqFlags and irqMask are RADIOLIB_IRQ_* bit
    // words: the sources to latch and those of them that raise DIO1. len: the frame length in
    // implicit-header mode; with the explicit header it is ignored.
    int16_t startReceive(uint32_t timeout, uint32_t irqFlags, uint32_t irqMask, size_t len);
    size_t getPacketLength(bool update = true) override;
    int16_t readData(uint8_t *data, size_t len) override;
    int16_t scanChannel() override;

    float getRSSI() override { return getRSSI(true); }
    // packet: of the last frame; otherwise the instantaneous channel RSSI.
    float getRSSI(bool packet);
    float getSNR() override;
    uint32_t getTimeOnAir(size_t len) override;
    int32_t random(int32_t max) override;
    int32_t random(int32_t min, int32_t max);

    // The chip's raw interrupt status and its clearing.
    uint32_t getIrqFlags();
    int16_t clearIrqFlags(uint32_t bits);
    int16_t readRegister(uint16_t address, uint8_t *data, uint8_t numBytes);
    int16_t writeRegister(uint16_t address, const uint8_t *data, uint8_t numBytes);

    void setPacketReceivedAction(void (*func)()) override;
    void clearPacketReceivedAction() override;

    Module *getMod() { return mod; }
    float getFrequency() const { return freq_mhz; }
    float getBandwidth() const { return bw_khz; }
    uint8_t getSpreadingFactor() const { return spreading_factor; }
    uint8_t getCodingRate() const { return coding_rate; }
    uint16_t getPreambleLength() const { return preamble_symbols; }
    bool isSleeping() const { return _asleep; }

    // Chip IRQ bits (SX126xDefs.h) of a RADIOLIB_IRQ_* bit word.
    static uint16_t chipIrqFor(uint32_t generic_flags);

  protected:
    Module *mod;
    SX126xCommands cmd;

    // The configuration as requested, in the units of the calls.
    float freq_mhz = 434.0f;
    float bw_khz = 125.0f;
    uint8_t spreading_factor = 9;
    uint8_t coding_rate = 7;
    uint16_t preamble_symbols = 8;

  private:
    int16_t ensureAwake();
    int16_t configureChip();
    int16_t applyModulation();
    int16_t applyPacketParams(uint8_t payload_len);
    int16_t applySyncWord();
    int16_t applyFrequency();
    int16_t applyPower();
    int16_t applyRetention(uint16_t address);
    int16_t setBits(uint16_t address, uint8_t set, uint8_t clear);
    LoRaFrameTiming timing() const;
    bool waitForIrqPin(uint32_t timeout_ms);
    // The standby that keeps the clock running: XOSC on a TCXO board (RC would stop it).
    uint8_t idleStandby() const;

    // Encodings of the configuration.
    uint8_t _bw_code = sx126x::LORA_BW_125;
    uint8_t _cr_code = 3;
    bool _ldro = false;
    bool _crc_on = true;
    uint8_t _sync_word = 0x12;
    int8_t _power_dbm = 10;
    float _tcxo_voltage = 0;
    uint32_t _tcxo_delay_us = sx126x::TCXO_DELAY_US;
    bool _regulator_ldo = false;
    float _current_limit_ma = -1;  // negative: the PA's default
    bool _dio2_rf_switch = false;
    bool _boosted_gain = false;
    bool _boosted_gain_persist = false;

    // What the chip currently holds or does.
    uint16_t _image_band = 0;  // freq1 << 8 | freq2 of the last image calibration, 0 none
    uint8_t _packet_len_cfg = sx126x::MAX_PAYLOAD_BYTES;
    bool _iq_fixed = false;
    bool _asleep = false;
    bool _cold_sleep = false;
    bool _rx_armed = false;
    uint32_t _rx_timeout = sx126x::RX_TIMEOUT_CONTINUOUS;
    uint32_t _rx_irq_flags = 0;
    uint32_t _rx_irq_mask = 0;
    uint8_t _rx_len = 0;
    uint8_t _rx_start = 0;
    // Continuous reception runs on after a frame; once readData has cleared the flags it read,
    // re-arming with the same settings has nothing left to do. Any reconfiguration of the
    // modem, or a frame fetched without being read, makes the next re-arm a full one.
    bool _rx_rearm_needless = false;
    // _rx_len and _rx_start were read by getPacketLength(true) for the frame readData takes
    // next; leaving or restarting reception makes them stale.
    bool _rx_status_fresh = false;
    // GetPacketStatus of the frame readData took last (RSSI, SNR, signal RSSI, raw).
    uint8_t _pkt_status[3] = {};
    bool _pkt_status_valid = false;
};
