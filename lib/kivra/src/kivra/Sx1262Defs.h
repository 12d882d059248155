// Named constants of the SX1262 command interface: opcodes, IRQ bits, registers, status codes and
// the switching times the chip model reproduces. Values from the SX1261/2 datasheet (DS) as
// collected in the project's SX1262 reference sheet; the section is given where it is not obvious.
#pragma once

#include <cstdint>

namespace kivra::sx {

// Opcodes (DS §13, reference §2).
enum Opcode : uint8_t {
    kResetStats = 0x00,
    kClearIrqStatus = 0x02,
    kClearDeviceErrors = 0x07,
    kSetDioIrqParams = 0x08,
    kWriteRegister = 0x0D,
    kWriteBuffer = 0x0E,
    kGetStats = 0x10,
    kGetPacketType = 0x11,
    kGetIrqStatus = 0x12,
    kGetRxBufferStatus = 0x13,
    kGetPacketStatus = 0x14,
    kGetRssiInst = 0x15,
    kGetDeviceErrors = 0x17,
    kReadRegister = 0x1D,
    kReadBuffer = 0x1E,
    kSetStandby = 0x80,
    kSetRx = 0x82,
    kSetTx = 0x83,
    kSetSleep = 0x84,
    kSetRfFrequency = 0x86,
    kSetCadParams = 0x88,
    kCalibrate = 0x89,
    kSetPacketType = 0x8A,
    kSetModulationParams = 0x8B,
    kSetPacketParams = 0x8C,
    kSetTxParams = 0x8E,
    kSetBufferBaseAddress = 0x8F,
    kSetRxTxFallbackMode = 0x93,
    kSetRxDutyCycle = 0x94,
    kSetPaConfig = 0x95,
    kSetRegulatorMode = 0x96,
    kSetDio3AsTcxoCtrl = 0x97,
    kCalibrateImage = 0x98,
    kSetDio2AsRfSwitchCtrl = 0x9D,
    kStopTimerOnPreamble = 0x9F,
    kSetLoRaSymbNumTimeout = 0xA0,
    kGetStatus = 0xC0,
    kSetFs = 0xC1,
    kSetCad = 0xC5,
    kSetTxContinuousWave = 0xD1,
    kSetTxInfinitePreamble = 0xD2,
};

// IRQ flag bits (DS Table 13-29, reference §3).
enum Irq : uint16_t {
    kIrqTxDone = 0x0001,
    kIrqRxDone = 0x0002,
    kIrqPreambleDetected = 0x0004,
    kIrqSyncWordValid = 0x0008,
    kIrqHeaderValid = 0x0010,
    kIrqHeaderErr = 0x0020,
    kIrqCrcErr = 0x0040,
    kIrqCadDone = 0x0080,
    kIrqCadDetected = 0x0100,
    kIrqTimeout = 0x0200,
    kIrqLrFhssHop = 0x4000,
};

// Chip-mode field of the status byte, bits 6:4 (reference §1.3).
enum StatusMode : uint8_t {
    kStatusModeStdbyRc = 2,
    kStatusModeStdbyXosc = 3,
    kStatusModeFs = 4,
    kStatusModeRx = 5,
    kStatusModeTx = 6,
};

// Command-status field of the status byte, bits 3:1.
enum CommandStatus : uint8_t {
    kCmdNone = 0,
    kCmdDataAvailable = 2,
    kCmdTimeout = 3,
    kCmdProcessingError = 4,  // unknown opcode or wrong number of parameters
    kCmdExecFailure = 5,      // valid command that cannot be executed now
    kCmdTxDone = 6,
};

// Registers with a meaning in the model (reference §4).
enum Register : uint16_t {
    kRegRetentionList = 0x029F,
    kRegLoraPayloadLength = 0x0702,
    kRegLoraSymbTimeout = 0x0706,
    kRegIqPolarity = 0x0736,
    kRegSyncWordMsb = 0x0740,
    kRegSyncWordLsb = 0x0741,
    kRegHeaderCr = 0x0749,
    kRegHeaderCrc = 0x076B,
    kRegRandom0 = 0x0819,
    kRegTxModulation = 0x0889,
    kRegRxGain = 0x08AC,
    kRegTxClamp = 0x08D8,
    kRegOcp = 0x08E7,
    kRegRtcControl = 0x0902,
    kRegXta = 0x0911,
    kRegXtb = 0x0912,
    kRegEventClear = 0x0944,
};

constexpr uint16_t kRegisterSpace = 0x1000;  // the model's register file: 0x0000-0x0FFF
constexpr uint8_t kRxGainPowerSaving = 0x94;
constexpr uint8_t kRxGainBoosted = 0x96;

// OpError bits of GetDeviceErrors (reference §2.28).
constexpr uint16_t kOpErrXoscStart = 0x0020;

// Packet types.
constexpr uint8_t kPacketTypeGfsk = 0x00;
constexpr uint8_t kPacketTypeLora = 0x01;

// Fallback modes of SetRxTxFallbackMode.
constexpr uint8_t kFallbackStdbyRc = 0x20;
constexpr uint8_t kFallbackStdbyXosc = 0x30;
constexpr uint8_t kFallbackFs = 0x40;

// Timer values of SetRx.
constexpr uint32_t kRxContinuous = 0xFFFFFF;

// CAD exit modes (reference §2.7).
constexpr uint8_t kCadOnly = 0x00;
constexpr uint8_t kCadRx = 0x01;
constexpr uint8_t kCadLbt = 0x10;

// BUSY-high durations in µs (DS Table 8-2, reference §5.2 and §5.3). Plain configuration writes
// have no datasheet figure; 10 µs is what other chip emulators use.
constexpr uint32_t kBusyConfigUs = 10;
constexpr uint32_t kBusyColdStartUs = 3500;
constexpr uint32_t kBusyWarmStartUs = 340;
constexpr uint32_t kBusyCalibrateAllUs = 3500;
constexpr uint32_t kBusyCalibrateImageUs = 500;  // not published; a modelling choice
constexpr uint32_t kSleepSettleUs = 500;  // DS §13.1.1: no NSS activity this soon after SetSleep

// One RTC step of the SetTx/SetRx/CAD timers: 15.625 µs.
constexpr uint64_t stepsToUs(uint32_t steps) {
    return (uint64_t{steps} * 125 + 4) / 8;
}

}  // namespace kivra::sx
