#pragma once

// Named constants of the SX126x command interface. Section numbers refer to the SX1261/2
// datasheet (DS) as collected in the project's SX1262 reference sheet.

#include <cstdint>

namespace sx126x {

// Opcodes (DS §13).
constexpr uint8_t OP_RESET_STATS = 0x00;
constexpr uint8_t OP_CLEAR_IRQ_STATUS = 0x02;
constexpr uint8_t OP_CLEAR_DEVICE_ERRORS = 0x07;
constexpr uint8_t OP_SET_DIO_IRQ_PARAMS = 0x08;
constexpr uint8_t OP_WRITE_REGISTER = 0x0D;
constexpr uint8_t OP_WRITE_BUFFER = 0x0E;
constexpr uint8_t OP_GET_STATS = 0x10;
constexpr uint8_t OP_GET_PACKET_TYPE = 0x11;
constexpr uint8_t OP_GET_IRQ_STATUS = 0x12;
constexpr uint8_t OP_GET_RX_BUFFER_STATUS = 0x13;
constexpr uint8_t OP_GET_PACKET_STATUS = 0x14;
constexpr uint8_t OP_GET_RSSI_INST = 0x15;
constexpr uint8_t OP_GET_DEVICE_ERRORS = 0x17;
constexpr uint8_t OP_READ_REGISTER = 0x1D;
constexpr uint8_t OP_READ_BUFFER = 0x1E;
constexpr uint8_t OP_SET_STANDBY = 0x80;
constexpr uint8_t OP_SET_RX = 0x82;
constexpr uint8_t OP_SET_TX = 0x83;
constexpr uint8_t OP_SET_SLEEP = 0x84;
constexpr uint8_t OP_SET_RF_FREQUENCY = 0x86;
constexpr uint8_t OP_SET_CAD_PARAMS = 0x88;
constexpr uint8_t OP_CALIBRATE = 0x89;
constexpr uint8_t OP_SET_PACKET_TYPE = 0x8A;
constexpr uint8_t OP_SET_MODULATION_PARAMS = 0x8B;
constexpr uint8_t OP_SET_PACKET_PARAMS = 0x8C;
constexpr uint8_t OP_SET_TX_PARAMS = 0x8E;
constexpr uint8_t OP_SET_BUFFER_BASE_ADDRESS = 0x8F;
constexpr uint8_t OP_SET_RX_TX_FALLBACK_MODE = 0x93;
constexpr uint8_t OP_SET_PA_CONFIG = 0x95;
constexpr uint8_t OP_SET_REGULATOR_MODE = 0x96;
constexpr uint8_t OP_SET_DIO3_AS_TCXO_CTRL = 0x97;
constexpr uint8_t OP_CALIBRATE_IMAGE = 0x98;
constexpr uint8_t OP_SET_DIO2_AS_RF_SWITCH_CTRL = 0x9D;
constexpr uint8_t OP_STOP_TIMER_ON_PREAMBLE = 0x9F;
constexpr uint8_t OP_SET_LORA_SYMB_NUM_TIMEOUT = 0xA0;
constexpr uint8_t OP_GET_STATUS = 0xC0;
constexpr uint8_t OP_SET_FS = 0xC1;
constexpr uint8_t OP_SET_CAD = 0xC5;

constexpr uint8_t NOP = 0x00;

// Status byte (DS §13.5.1): chip mode in bits 6:4, command status in bits 3:1.
constexpr uint8_t statusMode(uint8_t status) {
    return (status >> 4) & 0x07;
}
constexpr uint8_t statusCommand(uint8_t status) {
    return (status >> 1) & 0x07;
}
constexpr uint8_t MODE_STDBY_RC = 2;
constexpr uint8_t MODE_STDBY_XOSC = 3;
constexpr uint8_t MODE_FS = 4;
constexpr uint8_t MODE_RX = 5;
constexpr uint8_t MODE_TX = 6;
constexpr uint8_t CMD_DATA_AVAILABLE = 2;
constexpr uint8_t CMD_TIMEOUT = 3;
constexpr uint8_t CMD_PROCESSING_ERROR = 4;
constexpr uint8_t CMD_EXEC_FAILURE = 5;
constexpr uint8_t CMD_TX_DONE = 6;

// IRQ flags (DS Table 13-29).
constexpr uint16_t IRQ_TX_DONE = 0x0001;
constexpr uint16_t IRQ_RX_DONE = 0x0002;
constexpr uint16_t IRQ_PREAMBLE_DETECTED = 0x0004;
constexpr uint16_t IRQ_SYNC_WORD_VALID = 0x0008;
constexpr uint16_t IRQ_HEADER_VALID = 0x0010;
constexpr uint16_t IRQ_HEADER_ERR = 0x0020;
constexpr uint16_t IRQ_CRC_ERR = 0x0040;
constexpr uint16_t IRQ_CAD_DONE = 0x0080;
constexpr uint16_t IRQ_CAD_DETECTED = 0x0100;
constexpr uint16_t IRQ_TIMEOUT = 0x0200;
constexpr uint16_t IRQ_ALL = 0xFFFF;
constexpr uint16_t IRQ_NONE = 0x0000;

// SetStandby (DS §13.1.2).
constexpr uint8_t STANDBY_RC = 0x00;
constexpr uint8_t STANDBY_XOSC = 0x01;
// Mode after TX or RX ends (DS §13.1.16).
constexpr uint8_t FALLBACK_STDBY_RC = 0x20;
constexpr uint8_t FALLBACK_STDBY_XOSC = 0x30;

// SetSleep configuration (DS §13.1.1): bit 2 keeps the configuration over the sleep.
constexpr uint8_t SLEEP_COLD_START = 0x00;
constexpr uint8_t SLEEP_WARM_START = 0x04;
// NSS must stay high this long after SetSleep (DS §13.1.1).
constexpr unsigned SLEEP_SETTLE_US = 500;

// SetTx / SetRx timeouts in steps of 15.625 µs (DS §13.1.4, §13.1.5).
constexpr uint32_t TX_TIMEOUT_NONE = 0x000000;
constexpr uint32_t RX_TIMEOUT_SINGLE = 0x000000;
constexpr uint32_t RX_TIMEOUT_CONTINUOUS = 0xFFFFFF;

// Calibrate (DS §13.1.12): all seven blocks.
constexpr uint8_t CALIBRATE_ALL = 0x7F;

// SetRegulatorMode (DS §13.1.11).
constexpr uint8_t REGULATOR_LDO = 0x00;
constexpr uint8_t REGULATOR_DC_DC = 0x01;

// SetPacketType (DS §13.4.2).
constexpr uint8_t PACKET_TYPE_GFSK = 0x00;
constexpr uint8_t PACKET_TYPE_LORA = 0x01;

// LoRa modulation (DS §13.4.5): bandwidth codes.
constexpr uint8_t LORA_BW_7_8 = 0x00;
constexpr uint8_t LORA_BW_10_4 = 0x08;
constexpr uint8_t LORA_BW_15_6 = 0x01;
constexpr uint8_t LORA_BW_20_8 = 0x09;
constexpr uint8_t LORA_BW_31_25 = 0x02;
constexpr uint8_t LORA_BW_41_7 = 0x0A;
constexpr uint8_t LORA_BW_62_5 = 0x03;
constexpr uint8_t LORA_BW_125 = 0x04;
constexpr uint8_t LORA_BW_250 = 0x05;
constexpr uint8_t LORA_BW_500 = 0x06;
// Coding rate codes: 4/5 .. 4/8, and the long-interleaver variants of 4/5, 4/6 and 4/8.
constexpr uint8_t LORA_CR_4_5 = 0x01;
constexpr uint8_t LORA_CR_4_8 = 0x04;
constexpr uint8_t LORA_CR_4_5_LI = 0x05;
constexpr uint8_t LORA_CR_4_6_LI = 0x06;
constexpr uint8_t LORA_CR_4_8_LI = 0x07;
// Low data rate optimisation is needed from this symbol time on (DS §6.1.1.4).
constexpr uint32_t LDRO_SYMBOL_US = 16380;

// LoRa packet parameters (DS §13.4.6).
constexpr uint8_t LORA_HEADER_EXPLICIT = 0x00;
constexpr uint8_t LORA_HEADER_IMPLICIT = 0x01;
constexpr uint8_t LORA_CRC_OFF = 0x00;
constexpr uint8_t LORA_CRC_ON = 0x01;
constexpr uint8_t LORA_IQ_STANDARD = 0x00;
constexpr uint8_t LORA_IQ_INVERTED = 0x01;
constexpr uint8_t MAX_PAYLOAD_BYTES = 255;

// SetPaConfig for the SX1262 high-power PA at +22 dBm (DS Table 13-21); lower powers are set
// through SetTxParams with this configuration.
constexpr uint8_t PA_DUTY_CYCLE_22DBM = 0x04;
constexpr uint8_t PA_HP_MAX_22DBM = 0x07;
constexpr uint8_t PA_DEVICE_SX1262 = 0x00;
constexpr uint8_t PA_LUT = 0x01;
constexpr int8_t POWER_MIN_DBM = -9;
constexpr int8_t POWER_MAX_DBM = 22;
// SetTxParams ramp time code for 40 µs (DS §13.4.4).
constexpr uint8_t RAMP_40_US = 0x02;

// SetDIO3AsTcxoCtrl voltage codes 1.6 V .. 3.3 V (DS §13.3.6).
constexpr uint8_t TCXO_1_6V = 0x00;
constexpr uint8_t TCXO_3_3V = 0x07;

// SetCadParams (DS §13.4.7): 8 symbols, detection thresholds of Semtech's CAD note
// (peak SF + 13, minimum 10), back to standby after the scan.
constexpr uint8_t CAD_ON_8_SYMB = 0x03;
constexpr uint8_t CAD_SYMBOLS = 8;
constexpr uint8_t CAD_DET_PEAK_BASE = 13;
constexpr uint8_t CAD_DET_MIN = 10;
constexpr uint8_t CAD_EXIT_STDBY = 0x00;

// Registers (DS §12.1).
constexpr uint16_t REG_RETENTION_LIST = 0x029F;  // count, then up to 4 big-endian addresses
constexpr uint8_t RETENTION_LIST_SLOTS = 4;
constexpr uint16_t REG_IQ_POLARITY = 0x0736;  // bit 2: 1 standard IQ (DS §15.4 workaround)
constexpr uint8_t IQ_POLARITY_STANDARD_BIT = 0x04;
constexpr uint16_t REG_LORA_SYNC_WORD_MSB = 0x0740;
constexpr uint16_t REG_LORA_SYNC_WORD_LSB = 0x0741;
constexpr uint16_t REG_RANDOM_NUMBER_0 = 0x0819;  // four bytes (DS §13.6 random numbers)
constexpr uint16_t REG_TX_MODULATION = 0x0889;    // bit 2: 0 only at 500 kHz (DS §15.1)
constexpr uint8_t TX_MODULATION_NARROW_BIT = 0x04;
constexpr uint16_t REG_RX_GAIN = 0x08AC;
constexpr uint8_t RX_GAIN_POWER_SAVING = 0x94;
constexpr uint8_t RX_GAIN_BOOSTED = 0x96;
constexpr uint16_t REG_TX_CLAMP_CONFIG = 0x08D8;  // bits 4:1 set for antenna mismatch (DS §15.2)
constexpr uint8_t TX_CLAMP_BITS = 0x1E;
constexpr uint16_t REG_ANA_LNA = 0x08E2;    // bit 0: LNA on, off while sampling noise
constexpr uint16_t REG_ANA_MIXER = 0x08E5;  // bit 7: mixer on, off while sampling noise
constexpr uint16_t REG_OCP = 0x08E7;        // current limit in steps of 2.5 mA (DS §13.1.15)
constexpr float OCP_STEP_MA = 2.5f;
constexpr float OCP_MAX_MA = 140.0f;

// Switching and calibration times that bound a BUSY wait, µs (DS Table 8-2, §13.1.12).
constexpr uint32_t BUSY_TIMEOUT_MS = 100;
// TCXO start-up delay programmed with SetDIO3AsTcxoCtrl, µs.
constexpr uint32_t TCXO_DELAY_US = 5000;
// RTC step of the timeouts: 1/64 ms.
constexpr uint32_t RTC_STEP_NUMERATOR_US = 1000;
constexpr uint32_t RTC_STEPS_PER_MS = 64;

}  // namespace sx126x
