// Sx1262Model: a software SX1262 that answers the chip's SPI command set.
//
// It holds the chip's modes, BUSY and DIO1 lines, IRQ latching, registers with their reset values,
// the 256-byte data buffer and the timers of TX, RX and CAD, and it polices the host: every
// command a real chip would reject, or that arrives while BUSY is high, is counted as a violation
// (with a readable note), and departures from the datasheet's workarounds are noted as warnings.
//
// The model is single-threaded and has no clock of its own: every call carries the current time in
// µs (any monotonic base; the station uses CLOCK_MONOTONIC), and whoever owns it calls advance()
// at nextDeadlineUs() so that timers fire on time. Frames leave through a MediumPort; signals on
// air at this receiver arrive through signalStart()/signalSpoiled()/signalCut() and go to the
// receiver (Sx1262Receiver), whose events the model turns into IRQs and buffer contents. Every
// SPI command is decoded through one table row per opcode. Pin changes are reported
// synchronously to the PinSink.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kivra/ChipCounters.h"
#include "kivra/MediumPort.h"
#include "kivra/Sx1262Receiver.h"
#include "kivra/air/TimeOnAir.h"

namespace kivra {

class Sx1262Model {
  public:
    struct Options {
        bool has_tcxo = true;  // the board clocks the chip from a TCXO powered through DIO3
        uint64_t seed = 1;     // random-number registers
    };

    enum class Mode : uint8_t { kSleep, kStdbyRc, kStdbyXosc, kFs, kTx, kRx, kCad };

    Sx1262Model(MediumPort &port, PinSink *pins, Options options);
    Sx1262Model(MediumPort &port, PinSink *pins) : Sx1262Model(port, pins, Options{}) {}

    // Host side.
    void transfer(uint64_t now_us, const uint8_t *out, size_t len, uint8_t *in);
    void reset(uint64_t now_us);
    int pin(int code) const;  // 1 = DIO1, 2 = BUSY; -1 otherwise

    // Time.
    void advance(uint64_t now_us);
    std::optional<uint64_t> nextDeadlineUs() const;
    // The next deadline at which more happens than BUSY falling (a BUSY fall that starts a
    // transmission, reception or CAD counts): the one that must fire on time even when no host
    // looks at BUSY.
    std::optional<uint64_t> nextEventUs() const;
    std::optional<uint64_t> busyUntilUs() const { return _busy_until; }

    // Medium side.
    void signalStart(uint64_t now_us, Signal signal);
    void signalSpoiled(uint64_t now_us, uint64_t id, Spoil kind);
    void signalCut(uint64_t now_us, uint64_t id, uint64_t end_us, Spoil kind);
    // The medium's final word on a signal that announced one (Signal::verdict_follows): what the
    // receiver got of it, and the SNR it measured with interference counted as noise.
    void signalVerdict(uint64_t now_us, uint64_t id, Spoil kind, double snr_db);

    // Inspection, for tests and the station's diagnostics.
    Mode mode() const { return _mode; }
    bool busy() const { return _busy_pin; }
    bool dio1() const { return _dio1_pin; }
    uint16_t irqStatus() const { return _irq_status; }
    bool atRest() const;
    uint32_t violationCount() const { return _violation_count; }
    const std::deque<std::string> &violations() const { return _violation_log; }
    const std::deque<std::string> &warnings() const { return _warning_log; }
    void clearViolations();
    uint64_t lastTxStartUs() const { return _last_tx_start_us; }
    uint64_t lastRxDoneUs() const { return _last_rx_done_us; }
    uint8_t peekRegister(uint16_t address) const;
    RadioReport currentReport() const;
    const ChipCounters &counters() const { return _counters; }

  private:
    enum class PendingOp : uint8_t { kNone, kTx, kTxTone, kRx, kCad };

    // A command's parameter bytes (after the opcode) and the transaction's answer buffer.
    struct Args {
        const uint8_t *p;
        size_t n;
        uint8_t *in;
        size_t len;
    };
    // What follows a command the chip took: configuration commands hold BUSY briefly; mode
    // commands and refused ones set BUSY themselves or not at all.
    enum class After : uint8_t { kDone, kConfigBusy };
    // A read and a write of data take more bytes than the parameters: the answer, or the data.
    enum Kind : uint8_t { kRead, kWrite, kWriteData };
    struct Command {
        uint8_t opcode;
        const char *name;
        uint8_t params;  // parameter bytes after the opcode
        Kind kind;
        After (Sx1262Model::*run)(const Args &);
        uint8_t modes = 0xFF;  // bit (1 << Mode) for each mode that accepts it
    };
    static const Command kCommands[];
    static const Command *findCommand(uint8_t opcode);
    friend const char *opcodeName(uint8_t opcode);

    // Power-on state of everything the chip holds.
    void resetState();
    void resetRegisters();

    // Command handling.
    void execute(const uint8_t *cmd, size_t len, uint8_t *in, uint8_t status);
    After refuse(const char *what);
    void wake(const uint8_t *cmd, size_t len);
    After cmdGetStatus(const Args &a);
    After cmdGetPacketType(const Args &a);
    After cmdGetIrqStatus(const Args &a);
    After cmdGetRxBufferStatus(const Args &a);
    After cmdGetPacketStatus(const Args &a);
    After cmdGetRssiInst(const Args &a);
    After cmdGetStats(const Args &a);
    After cmdGetDeviceErrors(const Args &a);
    After cmdReadRegister(const Args &a);
    After cmdReadBuffer(const Args &a);
    After cmdSetStandby(const Args &a);
    After cmdSetFs(const Args &a);
    After cmdSetTx(const Args &a);
    After cmdSetRx(const Args &a);
    After cmdSetRxDutyCycle(const Args &a);
    After cmdSetCad(const Args &a);
    After cmdSetTxTone(const Args &a);
    After cmdSetSleep(const Args &a);
    After cmdStopTimerOnPreamble(const Args &a);
    After cmdSetLoRaSymbNumTimeout(const Args &a);
    After cmdSetRegulatorMode(const Args &a);
    After cmdCalibrate(const Args &a);
    After cmdCalibrateImage(const Args &a);
    After cmdSetPaConfig(const Args &a);
    After cmdSetRxTxFallbackMode(const Args &a);
    After cmdWriteRegister(const Args &a);
    After cmdWriteBuffer(const Args &a);
    After cmdSetDioIrqParams(const Args &a);
    After cmdClearIrqStatus(const Args &a);
    After cmdSetDio2AsRfSwitchCtrl(const Args &a);
    After cmdSetDio3AsTcxoCtrl(const Args &a);
    After cmdSetRfFrequency(const Args &a);
    After cmdSetPacketType(const Args &a);
    After cmdSetModulationParams(const Args &a);
    After cmdSetPacketParams(const Args &a);
    After cmdSetCadParams(const Args &a);
    After cmdSetTxParams(const Args &a);
    After cmdSetBufferBaseAddress(const Args &a);
    After cmdResetStats(const Args &a);
    After cmdClearDeviceErrors(const Args &a);
    void writeRegister(uint16_t address, uint8_t value);
    uint8_t readRegister(uint16_t address);

    // Time and events.
    void fire(uint64_t t);
    void startBusy(uint64_t duration_us);
    void onBusyFall();
    void startTx();
    void startRx();
    void startCad();
    void finishTx(bool timed_out);
    void onRxTimeout();
    void onCadEnd();
    Sx1262Receiver::Tuning tuning() const;
    void onReceiverEvent(Sx1262Receiver::Event ev);
    void onFrameEnd();
    void leaveActive();
    void enterFallback();
    void setMode(Mode m);
    uint64_t transitionUs(Mode from, Mode to) const;
    std::optional<uint64_t> nextDeadline(bool with_plain_busy_fall) const;
    bool listening() const;

    // Outputs.
    void raiseIrq(uint16_t bits);
    void updateDio1();
    void setBusyPin(bool level);
    uint8_t statusByte() const;
    void reportIfChanged();

    AirConfig airConfig() const;
    LoraFrameParams frameParams() const;

    void violation(const std::string &what);
    void warning(const std::string &what);

    MediumPort &_port;
    PinSink *_pins;
    Options _options;
    uint64_t _now = 0;

    Mode _mode = Mode::kStdbyRc;
    bool _busy_pin = false;
    bool _dio1_pin = false;
    std::optional<uint64_t> _busy_until;
    PendingOp _pending_op = PendingOp::kNone;
    uint8_t _cmd_status = 0;

    // Configuration.
    uint8_t _packet_type = 0;
    bool _freq_set = false, _mod_set = false, _pkt_set = false, _pa_set = false, _txp_set = false;
    uint32_t _freq_hz = 0;
    LoraFrameParams _lora;
    uint8_t _payload_len = 0xFF;
    bool _iq_inverted = false;
    int8_t _tx_power_dbm = 0;
    uint8_t _ramp = 0;
    uint8_t _pa_duty = 0, _pa_hp_max = 0, _pa_device_sel = 0, _pa_lut = 0;
    uint8_t _fallback = 0x20;
    uint8_t _regulator = 0;
    bool _dio2_rf_switch = false;
    bool _tcxo_configured = false;
    uint64_t _tcxo_delay_us = 0;
    bool _xosc_started = false;
    bool _stop_on_preamble = false;
    uint8_t _symb_timeout = 0;
    uint8_t _tx_base = 0, _rx_base = 0;
    std::array<uint8_t, 7> _cad_params{};
    std::array<uint8_t, 256> _buffer{};
    std::array<uint8_t, 0x1000> _regs{};
    uint16_t _irq_mask = 0;
    std::array<uint16_t, 3> _dio_mask{};
    uint16_t _irq_status = 0;
    uint16_t _op_error = 0;

    // Results.
    uint8_t _rx_len = 0, _rx_start = 0;
    std::array<uint8_t, 3> _pkt_status{};
    uint16_t _stats_rx = 0, _stats_crc = 0, _stats_hdr = 0;
    uint8_t _last_rssi_raw = 0xFF;

    // Sleep.
    bool _sleep_warm = false;
    uint64_t _sleep_at_us = 0;

    // TX.
    bool _tx_active = false;
    uint32_t _tx_seq = 0;
    uint32_t _tx_timeout_steps = 0;
    std::optional<uint64_t> _tx_end_at, _tx_timeout_at;
    uint64_t _last_tx_start_us = 0;

    // RX.
    uint32_t _rx_timeout_steps = 0;
    bool _rx_continuous = false;
    std::optional<uint64_t> _rx_timeout_at, _stale_timeout_at;
    uint8_t _rx_write_ptr = 0;
    uint64_t _last_rx_done_us = 0;

    // CAD.
    uint64_t _cad_start_us = 0;
    std::optional<uint64_t> _cad_end_at;
    bool _cad_then_rx = false;

    // A command taken from a transfer whose answer overlaps it (ReadBuffer of the whole
    // buffer plus its header is the longest).
    std::array<uint8_t, 512> _scratch{};
    std::mt19937_64 _rng;
    std::array<uint8_t, 4> _random{};

    RadioReport _last_report;
    bool _report_sent = false;

    ChipCounters _counters;
    Sx1262Receiver _rx{_counters};     // after the counters it counts into
    bool _turnaround_pending = false;  // TxDone seen, not yet listening again
    uint64_t _tx_done_at_us = 0;

    uint32_t _violation_count = 0;
    std::deque<std::string> _violation_log;
    std::deque<std::string> _warning_log;
};

const char *opcodeName(uint8_t opcode);

}  // namespace kivra
