#pragma once

#include <cstddef>
#include <cstdint>

#include "Module.h"

// The SX126x command set, one function per opcode, each a single transaction through the
// module (DS §13). Parameters are the chip's raw encodings; the driver above converts units.
// Writes are verified through the chip's status byte, except where the chip cannot answer.
class SX126xCommands {
  public:
    explicit SX126xCommands(Module &mod) : _mod(mod) {}

    // Operating modes (DS §13.1).
    int16_t setSleep(uint8_t config);
    int16_t setStandby(uint8_t mode);
    int16_t setFs();
    int16_t setTx(uint32_t timeout_steps);
    int16_t setRx(uint32_t timeout_steps);
    int16_t setCad();
    int16_t setRegulatorMode(uint8_t mode);
    int16_t calibrate(uint8_t blocks);
    int16_t calibrateImage(uint8_t freq1, uint8_t freq2);
    int16_t setPaConfig(uint8_t duty_cycle, uint8_t hp_max, uint8_t device_sel, uint8_t lut);
    int16_t setRxTxFallbackMode(uint8_t mode);

    // Registers and buffer (DS §13.2).
    int16_t writeRegister(uint16_t address, const uint8_t *data, size_t len);
    int16_t readRegister(uint16_t address, uint8_t *data, size_t len);
    int16_t writeBuffer(uint8_t offset, const uint8_t *data, size_t len);
    int16_t readBuffer(uint8_t offset, uint8_t *data, size_t len);

    // DIO and IRQ control (DS §13.3).
    int16_t setDioIrqParams(uint16_t irq_mask, uint16_t dio1_mask, uint16_t dio2_mask,
                            uint16_t dio3_mask);
    int16_t getIrqStatus(uint16_t &irq);
    int16_t clearIrqStatus(uint16_t mask);
    int16_t setDio2AsRfSwitchCtrl(bool enable);
    int16_t setDio3AsTcxoCtrl(uint8_t voltage, uint32_t delay_steps);

    // RF, modulation and packet (DS §13.4).
    int16_t setRfFrequency(uint32_t pll_steps);
    int16_t setPacketType(uint8_t type);
    int16_t getPacketType(uint8_t &type);
    int16_t setTxParams(int8_t power_dbm, uint8_t ramp);
    int16_t setModulationParamsLoRa(uint8_t sf, uint8_t bw, uint8_t cr, uint8_t ldro);
    int16_t setPacketParamsLoRa(uint16_t preamble_symbols, uint8_t header, uint8_t payload_len,
                                uint8_t crc, uint8_t iq);
    int16_t setCadParams(uint8_t symbols, uint8_t det_peak, uint8_t det_min, uint8_t exit_mode,
                         uint32_t timeout_steps);
    int16_t setBufferBaseAddress(uint8_t tx_base, uint8_t rx_base);

    // Status (DS §13.5).
    int16_t getStatus(uint8_t &status);
    int16_t getRxBufferStatus(uint8_t &payload_len, uint8_t &start_pointer);
    int16_t getPacketStatus(uint8_t &rssi_pkt, uint8_t &snr_pkt, uint8_t &signal_rssi_pkt);
    int16_t getRssiInst(uint8_t &rssi_inst);
    int16_t getDeviceErrors(uint16_t &op_error);
    int16_t clearDeviceErrors();

    // The wake-up transaction for a sleeping chip: GetStatus without waiting for BUSY, which
    // stays high during sleep (DS §8.3.1). The chip acts on nothing carried by it.
    int16_t wake();

  private:
    int16_t write(uint8_t op, const uint8_t *params, size_t len);
    Module &_mod;
};
