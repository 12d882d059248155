/*
 * Simulates an SX1262 LoRa radio as seen from its SPI bus, its pins and the air, on a microsecond
 * clock that the caller supplies. A transfer first moves time on, then finds its opcode in the
 * command table, passes the length and mode checks and runs a handler. Configuration handlers
 * store state; SetTx, SetRx and SetCad only note a pending operation and raise BUSY, and the radio
 * work begins when BUSY falls. Pending deadlines are optional timestamps that advance() fires in
 * time order. The receiver object turns signals from the medium into events, which become IRQ
 * flags, buffer contents and counters here. Frames, aborts and radio reports leave through _port,
 * pin levels through _pins.
 */
#include "kivra/Sx1262Model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kivra/Sx1262Defs.h"

namespace kivra {

using namespace sx;

namespace {

// Applies to the violation log and the warning log separately; past this size each drops its
// oldest entry.
constexpr size_t kLogLimit = 200;

// CAD is shown as RX because the status byte has no mode of its own for it. Sleep would fall into
// the default, but transfer() answers a sleeping chip with zeros and never asks for its status
// byte.
int statusModeOf(Sx1262Model::Mode m) {
    switch (m) {
        case Sx1262Model::Mode::kStdbyXosc:
            return kStatusModeStdbyXosc;
        case Sx1262Model::Mode::kFs:
            return kStatusModeFs;
        case Sx1262Model::Mode::kTx:
            return kStatusModeTx;
        case Sx1262Model::Mode::kRx:
        case Sx1262Model::Mode::kCad:
            return kStatusModeRx;
        default:
            return kStatusModeStdbyRc;
    }
}

// Without a default case a compiler can warn when a new mode is missing here; the "?" is left for
// a value outside the enumeration.
const char *modeName(Sx1262Model::Mode m) {
    switch (m) {
        case Sx1262Model::Mode::kSleep:
            return "SLEEP";
        case Sx1262Model::Mode::kStdbyRc:
            return "STDBY_RC";
        case Sx1262Model::Mode::kStdbyXosc:
            return "STDBY_XOSC";
        case Sx1262Model::Mode::kFs:
            return "FS";
        case Sx1262Model::Mode::kTx:
            return "TX";
        case Sx1262Model::Mode::kRx:
            return "RX";
        case Sx1262Model::Mode::kCad:
            return "CAD";
    }
    return "?";
}

// Most significant byte first, as timer values arrive on SPI: 0x00 0x01 0x00 gives 256 steps. The
// caller must have checked that three bytes are there.
uint32_t be24(const uint8_t *p) {
    return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}
uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Handlers offer their full answer whatever number of bytes the host clocked. Bytes past the end
// of the transaction, or all of them when there is no receive buffer, are dropped here, so
// handlers need no length checks of their own for answers.
void put(uint8_t *in, size_t len, size_t index, uint8_t value) {
    if (in != nullptr && index < len) in[index] = value;
}

// The chip reports power as -2 times the dBm value in one byte: -100 dBm gives 200. Values below
// -127.5 dBm stay at 255 and positive ones at 0 instead of wrapping.
uint8_t rawRssi(double dbm) {
    const long v = std::lround(-2.0 * dbm);
    return static_cast<uint8_t>(std::clamp<long>(v, 0, 255));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The command set (DS §13): one row per opcode. Parameter bytes are those after the opcode; a
// read, or a write of register or buffer data, may carry more (the bytes a read clocks its
// answer into, the data). Reads are answered in any mode and never raise BUSY. A row without
// modes is taken in every mode the chip is awake in.

namespace {

using M = Sx1262Model;

// One bit per mode, so that a table row can list its allowed modes in a byte. The enumerator must
// be below 8, or the cast would cut its bit off.
constexpr uint8_t bit(M::Mode m) {
    return static_cast<uint8_t>(1u << static_cast<unsigned>(m));
}
constexpr uint8_t kRc = bit(M::Mode::kStdbyRc);
constexpr uint8_t kStdby = kRc | bit(M::Mode::kStdbyXosc);
constexpr uint8_t kFsUp = kStdby | bit(M::Mode::kFs);
constexpr uint8_t kToTx = kFsUp | bit(M::Mode::kRx);  // TX and CAD start from these
// kCad is in none of these sets, so a running scan rejects SetTx, SetRx, SetFs and SetCad with
// kCmdExecFailure. SetStandby has no mode list and can end the scan.
constexpr uint8_t kToRx = kToTx | bit(M::Mode::kTx);  // RX and FS also from TX

}  // namespace

// clang-format off
const Sx1262Model::Command Sx1262Model::kCommands[] = {
    // opcode               name                     params kind    handler, modes
    {kGetStatus,             "GetStatus",             0, kRead,      &M::cmdGetStatus},
    {kGetPacketType,         "GetPacketType",         0, kRead,      &M::cmdGetPacketType},
    {kGetIrqStatus,          "GetIrqStatus",          0, kRead,      &M::cmdGetIrqStatus},
    {kGetRxBufferStatus,     "GetRxBufferStatus",     0, kRead,      &M::cmdGetRxBufferStatus},
    {kGetPacketStatus,       "GetPacketStatus",       0, kRead,      &M::cmdGetPacketStatus},
    {kGetRssiInst,           "GetRssiInst",           0, kRead,      &M::cmdGetRssiInst},
    {kGetStats,              "GetStats",              0, kRead,      &M::cmdGetStats},
    {kGetDeviceErrors,       "GetDeviceErrors",       0, kRead,      &M::cmdGetDeviceErrors},
    {kReadRegister,          "ReadRegister",          3, kRead,      &M::cmdReadRegister},
    {kReadBuffer,            "ReadBuffer",            2, kRead,      &M::cmdReadBuffer},
    {kSetStandby,            "SetStandby",            1, kWrite,     &M::cmdSetStandby},
    {kSetFs,                 "SetFs",                 0, kWrite,     &M::cmdSetFs, kToRx},
    {kSetTx,                 "SetTx",                 3, kWrite,     &M::cmdSetTx, kToTx},
    {kSetRx,                 "SetRx",                 3, kWrite,     &M::cmdSetRx, kToRx},
    {kSetRxDutyCycle,        "SetRxDutyCycle",        6, kWrite,     &M::cmdSetRxDutyCycle, kRc},
    {kSetCad,                "SetCad",                0, kWrite,     &M::cmdSetCad, kToTx},
    {kSetTxContinuousWave,   "SetTxContinuousWave",   0, kWrite,     &M::cmdSetTxTone, kFsUp},
    {kSetTxInfinitePreamble, "SetTxInfinitePreamble", 0, kWrite,     &M::cmdSetTxTone, kFsUp},
    {kSetSleep,              "SetSleep",              1, kWrite,     &M::cmdSetSleep, kStdby},
    {kStopTimerOnPreamble,   "StopTimerOnPreamble",   1, kWrite,     &M::cmdStopTimerOnPreamble},
    {kSetLoRaSymbNumTimeout, "SetLoRaSymbNumTimeout", 1, kWrite,     &M::cmdSetLoRaSymbNumTimeout},
    {kSetRegulatorMode,      "SetRegulatorMode",      1, kWrite,     &M::cmdSetRegulatorMode, kRc},
    {kCalibrate,             "Calibrate",             1, kWrite,     &M::cmdCalibrate, kRc},
    {kCalibrateImage,        "CalibrateImage",        2, kWrite,     &M::cmdCalibrateImage, kRc},
    {kSetPaConfig,           "SetPaConfig",           4, kWrite,     &M::cmdSetPaConfig},
    {kSetRxTxFallbackMode,   "SetRxTxFallbackMode",   1, kWrite,     &M::cmdSetRxTxFallbackMode},
    {kWriteRegister,         "WriteRegister",         2, kWriteData, &M::cmdWriteRegister},
    {kWriteBuffer,           "WriteBuffer",           1, kWriteData, &M::cmdWriteBuffer},
    {kSetDioIrqParams,       "SetDioIrqParams",       8, kWrite,     &M::cmdSetDioIrqParams},
    {kClearIrqStatus,        "ClearIrqStatus",        2, kWrite,     &M::cmdClearIrqStatus},
    {kSetDio2AsRfSwitchCtrl, "SetDIO2AsRfSwitchCtrl", 1, kWrite,     &M::cmdSetDio2AsRfSwitchCtrl},
    {kSetDio3AsTcxoCtrl,     "SetDIO3AsTcxoCtrl",     4, kWrite,     &M::cmdSetDio3AsTcxoCtrl, kRc},
    {kSetRfFrequency,        "SetRfFrequency",        4, kWrite,     &M::cmdSetRfFrequency},
    {kSetPacketType,         "SetPacketType",         1, kWrite,     &M::cmdSetPacketType, kStdby},
    // Their length depends on the packet type: the handlers check it.
    {kSetModulationParams,   "SetModulationParams",   0, kWriteData, &M::cmdSetModulationParams},
    {kSetPacketParams,       "SetPacketParams",       0, kWriteData, &M::cmdSetPacketParams},
    {kSetCadParams,          "SetCadParams",          7, kWrite,     &M::cmdSetCadParams},
    {kSetTxParams,           "SetTxParams",           2, kWrite,     &M::cmdSetTxParams},
    {kSetBufferBaseAddress,  "SetBufferBaseAddress",  2, kWrite,     &M::cmdSetBufferBaseAddress},
    {kResetStats,            "ResetStats",            6, kWriteData, &M::cmdResetStats},
    {kClearDeviceErrors,     "ClearDeviceErrors",     2, kWrite,     &M::cmdClearDeviceErrors},
};
// clang-format on

const Sx1262Model::Command *Sx1262Model::findCommand(uint8_t opcode) {
    // Indexed once: transfer() looks a command up on every SPI transaction.
    static const std::array<int8_t, 256> index = [] {
        // The fill matters: zero is a valid row number, so unfilled entries would make unknown
        // opcodes look like the first row.
        std::array<int8_t, 256> ix{};
        ix.fill(-1);
        // Row numbers are stored as int8_t, which limits the table to 128 rows.
        for (size_t i = 0; i < std::size(kCommands); ++i)
            ix[kCommands[i].opcode] = static_cast<int8_t>(i);
        return ix;
    }();
    const int8_t i = index[opcode];
    return i < 0 ? nullptr : &kCommands[i];
}

// Returns nullptr for an opcode outside the table; the callers that build messages put their own
// text in its place.
const char *opcodeName(uint8_t opcode) {
    const Sx1262Model::Command *c = Sx1262Model::findCommand(opcode);
    return c != nullptr ? c->name : nullptr;
}

// The generator is seeded from the options, so equal seeds give equal random-register values for
// the same sequence of calls. Unlike reset(), construction does not start the cold-start BUSY
// period.
Sx1262Model::Sx1262Model(MediumPort &port, PinSink *pins, Options options)
    : _port(port), _pins(pins), _options(options), _rng(options.seed) {
    resetState();
}

// ---------------------------------------------------------------------------------------------
// Power-on state

void Sx1262Model::resetRegisters() {
    // Clearing first means that registers not listed below read as zero, and that values written
    // earlier by the host do not survive.
    _regs.fill(0);
    // Reset values (DS Table 12-1 and §4.1.3, as the reference sheet lists them).
    _regs[0x06B8] = 0x01;
    _regs[0x06BC] = 0x1D;
    _regs[0x06BD] = 0x0F;
    _regs[0x06BE] = 0x10;
    _regs[0x06BF] = 0x21;
    _regs[kRegIqPolarity] = 0x0D;
    _regs[kRegSyncWordMsb] = 0x14;
    _regs[kRegSyncWordLsb] = 0x24;
    _regs[kRegTxModulation] = 0x01;
    // Warm start also returns to this value unless the host put the register on the retention
    // list; see wake().
    _regs[kRegRxGain] = kRxGainPowerSaving;
    _regs[kRegTxClamp] = 0xC8;
    _regs[kRegOcp] = 0x18;
    _regs[kRegXta] = 0x05;
    _regs[kRegXtb] = 0x05;
}

// Shared by the constructor, reset() and a cold wake-up. It leaves the clock, the BUSY deadline,
// the pins, the logs, the counters and the frame number alone. It also clears _irq_status without
// touching DIO1, so later callers must follow it with updateDio1().
void Sx1262Model::resetState() {
    resetRegisters();
    _mode = Mode::kStdbyRc;
    _pending_op = PendingOp::kNone;
    _cmd_status = 0;
    _packet_type = kPacketTypeGfsk;
    // These flags only feed warnings about commands sent in the wrong order; they do not block a
    // command.
    _freq_set = _mod_set = _pkt_set = _pa_set = _txp_set = false;
    _freq_hz = 0;
    _lora = LoraFrameParams{};
    // Until SetPacketParams sets a length, a transmission would carry 255 bytes.
    _payload_len = 0xFF;
    _iq_inverted = false;
    _tx_power_dbm = 0;
    _ramp = 0;
    _pa_duty = _pa_hp_max = _pa_device_sel = _pa_lut = 0;
    _fallback = kFallbackStdbyRc;
    _regulator = 0;
    _dio2_rf_switch = false;
    _tcxo_configured = false;
    _tcxo_delay_us = 0;
    _xosc_started = false;
    _stop_on_preamble = false;
    _symb_timeout = 0;
    _tx_base = _rx_base = 0;
    // Same layout as the SetCadParams bytes. Index 0 is the exponent of the symbol count (3 means
    // 8 symbols), index 3 the exit mode, and 4 to 6 the RX timeout, high byte first.
    _cad_params = {0x03, 0x18, 0x10, 0x00, 0x00, 0x00, 0x00};
    _buffer.fill(0);
    _irq_mask = 0;
    _dio_mask.fill(0);
    _irq_status = 0;
    // With a TCXO the oscillator check fails at power-on, before DIO3 powers the TCXO (reference
    // §2.17).
    _op_error = _options.has_tcxo ? kOpErrXoscStart : 0;
    _rx_len = _rx_start = 0;
    _pkt_status.fill(0);
    _stats_rx = _stats_crc = _stats_hdr = 0;
    _tx_active = false;
    _tx_end_at.reset();
    _tx_timeout_at.reset();
    _rx.reset();
    _rx_timeout_at.reset();
    _stale_timeout_at.reset();
    _cad_end_at.reset();
    _cad_then_rx = false;
}

void Sx1262Model::reset(uint64_t now_us) {
    // Events due before the reset still happen with the old state, so a frame that ended earlier
    // counts as sent and not as aborted.
    advance(now_us);
    // Must precede resetState(), which clears _tx_active: afterwards nothing would tell the medium
    // that the frame on air was cut off.
    leaveActive();
    resetState();
    updateDio1();
    // Start-up and calibration after NRESET keep BUSY high (DS §9.1).
    _busy_until.reset();
    // The old deadline is dropped first because startBusy() keeps the later of two; a long TCXO
    // delay still running could otherwise outlast the cold start.
    startBusy(kBusyColdStartUs);
    reportIfChanged();
}

// ---------------------------------------------------------------------------------------------
// Transactions

void Sx1262Model::transfer(uint64_t now_us, const uint8_t *out, size_t len, uint8_t *in) {
    // Everything due up to now_us fires before the command is looked at, so the status byte, the
    // mode check and the BUSY check see the chip as it is at this moment. An empty transfer still
    // moves time.
    advance(now_us);
    if (len == 0) return;
    // `in` may overlap `out`, and `in` is written while the command is read: then, or with no
    // `out` (all zeros), the command is taken into scratch first. Every command of the set fits
    // the scratch; only a longer, overlapping transfer needs the heap.
    const uint8_t *cmd = out;
    // Declared outside the block below because cmd may point into it until the end of the
    // function.
    std::vector<uint8_t> long_cmd;
    // As addresses: the two buffers need not belong to one array.
    const auto o = reinterpret_cast<uintptr_t>(out), r = reinterpret_cast<uintptr_t>(in);
    // Tests two half-open ranges. With out at 100 and len 8, in at 104 overlaps (104 < 108 and 100
    // < 112), while in at 108 only touches and needs no copy.
    const bool overlap = out != nullptr && in != nullptr && r < o + len && o < r + len;
    if (out == nullptr || overlap) {
        uint8_t *copy = _scratch.data();
        if (len > _scratch.size()) {
            long_cmd.resize(len);
            copy = long_cmd.data();
        }
        if (out != nullptr)
            std::copy(out, out + len, copy);
        else
            std::fill(copy, copy + len, 0);
        cmd = copy;
    }

    // A sleeping chip executes nothing: the transaction only wakes it, and no status byte or
    // answer is produced.
    if (_mode == Mode::kSleep) {
        if (in != nullptr) std::fill(in, in + len, 0x00);  // MISO is not driven while asleep
        wake(cmd, len);
        reportIfChanged();
        return;
    }

    const uint8_t op = cmd[0];
    // Breaking the BUSY rule is logged, but the command still runs. GetStatus is exempt.
    if (_busy_pin && op != kGetStatus) {
        const char *name = opcodeName(op);
        char text[96];
        std::snprintf(text, sizeof text, "%s (0x%02X) sent while BUSY is high",
                      name != nullptr ? name : "unknown opcode", op);
        violation(text);
    }
    // Taken before the command status is cleared and before the handler runs, so the host sees the
    // result of the previous command, not of this one.
    const uint8_t status = statusByte();
    _cmd_status = kCmdNone;  // clocked out now
    // The whole answer starts out as status bytes; read handlers then overwrite the part that
    // carries data. This must come after cmd has been copied away from an overlapping buffer.
    if (in != nullptr) std::fill(in, in + len, status);
    execute(cmd, len, in, status);
    reportIfChanged();
}

// Three checks run in order: known opcode, parameter count, allowed mode. The first that fails
// logs a violation, and the handler does not run. The status argument is the byte already placed
// in the answer, needed here only to build the error status.
void Sx1262Model::execute(const uint8_t *cmd, size_t len, uint8_t *in, uint8_t status) {
    const uint8_t op = cmd[0];
    const Command *c = findCommand(op);
    if (c == nullptr) {
        // The opcode is decoded as soon as it is in: the rest of this transaction already shows
        // the processing error; with nothing after the opcode the next status byte carries it.
        const uint8_t error_status =
            static_cast<uint8_t>((status & 0xF1) | (kCmdProcessingError << 1));
        // The mask 0xF1 clears the command field in bits 3:1 and keeps the mode: status 0x20
        // becomes 0x28. Byte 0 keeps the ordinary status, since it goes out while the opcode is
        // still coming in.
        for (size_t i = 1; i < len; ++i) put(in, len, i, error_status);
        if (len == 1) _cmd_status = kCmdProcessingError;
        char text[64];
        std::snprintf(text, sizeof text, "unknown opcode 0x%02X", op);
        violation(text);
        return;
    }
    // Counts the bytes after the opcode: SetTx with its three timeout bytes is a transfer of
    // length 4, so got is 3.
    const size_t got = len - 1;
    const bool takes_more = c->kind != kWrite;  // a read's answer, or the data written
    // For plain writes the count must match exactly; for reads and data writes it is a minimum.
    // Handlers rely on this and index their fixed parameters without checking again.
    if (got < c->params || (got > c->params && !takes_more)) {
        char text[120];
        std::snprintf(text, sizeof text, "%s (0x%02X) with %zu parameter bytes, %u expected",
                      c->name, op, got, unsigned{c->params});
        violation(text);
        _cmd_status = kCmdProcessingError;
        return;
    }
    // Rejected commands return before the handler, so a SetTx during a transmission leaves the
    // running frame untouched.
    if ((c->modes & bit(_mode)) == 0) {
        char text[120];
        std::snprintf(text, sizeof text, "%s (0x%02X) rejected in mode %s", c->name, op,
                      modeName(_mode));
        violation(text);
        _cmd_status = kCmdExecFailure;
        return;
    }
    // Parameters are indexed from after the opcode, but the answer from the start of the transfer.
    // Mixing up a.n and a.len in a handler shifts the data by one byte.
    const After after = (this->*c->run)(Args{cmd + 1, got, in, len});
    // Handlers that time BUSY themselves return kDone, as do refused commands, so neither gets the
    // configuration delay as well.
    if (c->kind != kRead && after == After::kConfigBusy) startBusy(kBusyConfigUs);
}

// A parameter the chip refuses: the command does nothing and the status says so.
Sx1262Model::After Sx1262Model::refuse(const char *what) {
    // Handlers must call this before they change any state; that is what makes a refused command
    // leave the configuration as it was. The failure shows in the next status byte.
    violation(what);
    _cmd_status = kCmdExecFailure;
    return After::kDone;
}

// ---------------------------------------------------------------------------------------------
// Reads: the answer starts after the opcode and the status byte.

Sx1262Model::After Sx1262Model::cmdGetStatus(const Args &) {
    // Nothing to add, because transfer() has already filled the answer with the status byte.
    return After::kDone;
}

Sx1262Model::After Sx1262Model::cmdGetPacketType(const Args &a) {
    // Index 2 is the first data byte: the opcode goes out at index 0 and the status comes back at
    // index 1.
    put(a.in, a.len, 2, _packet_type);
    return After::kDone;
}

Sx1262Model::After Sx1262Model::cmdGetIrqStatus(const Args &a) {
    // Reading does not clear the flags; they stay latched until ClearIrqStatus, a reset or a cold
    // start.
    put(a.in, a.len, 2, static_cast<uint8_t>(_irq_status >> 8));
    put(a.in, a.len, 3, static_cast<uint8_t>(_irq_status));
    return After::kDone;
}

Sx1262Model::After Sx1262Model::cmdGetRxBufferStatus(const Args &a) {
    put(a.in, a.len, 2, _rx_len);
    // An absolute position in the 256-byte buffer, which the host passes to ReadBuffer to fetch
    // the frame.
    put(a.in, a.len, 3, _rx_start);
    return After::kDone;
}

Sx1262Model::After Sx1262Model::cmdGetPacketStatus(const Args &a) {
    for (size_t i = 0; i < 3; ++i) put(a.in, a.len, 2 + i, _pkt_status[i]);
    return After::kDone;
}

Sx1262Model::After Sx1262Model::cmdGetRssiInst(const Args &a) {
    // Outside reception the last measured value is repeated, with a warning, instead of a new
    // measurement.
    if (!listening())
        warning("GetRssiInst outside RX");
    else
        _last_rssi_raw = rawRssi(_rx.rssiDbm(_now, _freq_hz, _lora.bw_code));
    put(a.in, a.len, 2, _last_rssi_raw);
    return After::kDone;
}

Sx1262Model::After Sx1262Model::cmdGetStats(const Args &a) {
    const uint16_t v[3] = {_stats_rx, _stats_crc, _stats_hdr};
    // Three 16-bit counters, high byte first, at indexes 2, 4 and 6: frames received, CRC errors,
    // header errors.
    for (size_t i = 0; i < 3; ++i) {
        put(a.in, a.len, 2 + 2 * i, static_cast<uint8_t>(v[i] >> 8));
        put(a.in, a.len, 3 + 2 * i, static_cast<uint8_t>(v[i]));
    }
    return After::kDone;
}

Sx1262Model::After Sx1262Model::cmdGetDeviceErrors(const Args &a) {
    put(a.in, a.len, 2, static_cast<uint8_t>(_op_error >> 8));
    put(a.in, a.len, 3, static_cast<uint8_t>(_op_error));
    return After::kDone;
}

Sx1262Model::After Sx1262Model::cmdReadRegister(const Args &a) {
    const uint16_t address = be16(a.p);
    // Checks whether the read touches the four random registers. At least three parameter bytes
    // are guaranteed, so a.len - 4 cannot go below zero. A read from 0x0817 with len 6 covers two
    // registers and ends before 0x0819, so no number is drawn.
    if (address <= kRegRandom0 + 3 && address + (a.len - 4) > kRegRandom0 && listening()) {
        // The chip samples its receiver noise for these (reference §4.6).
        const uint64_t r = _rng();
        // One draw supplies all four bytes, so a burst read gets a consistent set. When the chip
        // is not listening, the previous bytes are returned again.
        for (size_t i = 0; i < 4; ++i) _random[i] = static_cast<uint8_t>(r >> (8 * i));
    }
    // Data starts at index 4, after the opcode, two address bytes and the status byte; the address
    // goes up by one per byte.
    for (size_t i = 4; i < a.len; ++i) put(a.in, a.len, i, readRegister(uint16_t(address + i - 4)));
    return After::kDone;
}

Sx1262Model::After Sx1262Model::cmdReadBuffer(const Args &a) {
    // Data starts at index 3. The cast wraps the position at 256: a read from 0xFE returns
    // positions 0xFE, 0xFF, 0x00 and so on.
    for (size_t i = 3; i < a.len; ++i) put(a.in, a.len, i, _buffer[uint8_t(a.p[0] + i - 3)]);
    return After::kDone;
}

// ---------------------------------------------------------------------------------------------
// Configuration

Sx1262Model::After Sx1262Model::cmdStopTimerOnPreamble(const Args &a) {
    // Takes effect when the receiver locks on a preamble: onReceiverEvent() then cancels the RX
    // timeout instead of waiting for a valid header.
    _stop_on_preamble = a.p[0] != 0;
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdSetLoRaSymbNumTimeout(const Args &a) {
    _symb_timeout = a.p[0];
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdSetRegulatorMode(const Args &a) {
    if (a.p[0] > 1) return refuse("SetRegulatorMode with a value other than 0 or 1");
    _regulator = a.p[0];
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdCalibrate(const Args &a) {
    // Any nonzero block mask costs the time of a full calibration. BUSY is started here, hence
    // kDone: the configuration time must not be asked for too.
    startBusy(a.p[0] == 0 ? kBusyConfigUs : kBusyCalibrateAllUs);
    return After::kDone;
}

Sx1262Model::After Sx1262Model::cmdCalibrateImage(const Args &a) {
    if (a.p[0] > a.p[1]) return refuse("CalibrateImage with freq1 above freq2");
    startBusy(kBusyCalibrateImageUs);
    return After::kDone;
}

Sx1262Model::After Sx1262Model::cmdSetPaConfig(const Args &a) {
    const uint8_t *p = a.p;
    // The limit on p[0] depends on the PA in p[2]: up to 4 when it is 0, up to 7 when it is 1.
    // p[1] may go up to 7 for both.
    if (p[2] > 1 || p[1] > 7 || (p[2] == 0 && p[0] > 4) || p[0] > 7)
        return refuse("SetPaConfig outside the datasheet limits (paDutyCycle/hpMax/deviceSel)");
    if (p[3] != 0x01) warning("SetPaConfig with paLut other than 0x01");
    _pa_duty = p[0];
    _pa_hp_max = p[1];
    _pa_device_sel = p[2];
    _pa_lut = p[3];
    _pa_set = true;
    // Every SetPaConfig reloads the OCP default of the selected PA (reference §2.12).
    _regs[kRegOcp] = _pa_device_sel == 0 ? 0x38 : 0x18;
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdSetRxTxFallbackMode(const Args &a) {
    const uint8_t m = a.p[0];
    if (m != kFallbackStdbyRc && m != kFallbackStdbyXosc && m != kFallbackFs)
        return refuse("SetRxTxFallbackMode with a value other than 0x20, 0x30 or 0x40");
    // Used by enterFallback() after TxDone, a timeout, or a frame received in single mode. CAD and
    // duty-cycle reception end in STDBY_RC regardless.
    _fallback = m;
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdWriteRegister(const Args &a) {
    // The first two bytes are the address, so the byte at index 2 goes to the address itself and
    // later ones follow upwards. With an address and no data, nothing is written.
    for (size_t i = 2; i < a.n; ++i) writeRegister(uint16_t(be16(a.p) + i - 2), a.p[i]);
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdWriteBuffer(const Args &a) {
    // Wraps like ReadBuffer: three data bytes written from 0xFE land at 0xFE, 0xFF and 0x00.
    for (size_t i = 1; i < a.n; ++i) _buffer[uint8_t(a.p[0] + i - 1)] = a.p[i];
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdSetDioIrqParams(const Args &a) {
    // Decides which flags may latch from now on; flags already latched stay. Of the three DIO
    // masks after it, only the first drives a modelled pin.
    _irq_mask = be16(a.p);
    _dio_mask[0] = be16(a.p + 2);
    _dio_mask[1] = be16(a.p + 4);
    _dio_mask[2] = be16(a.p + 6);
    if (_dio2_rf_switch && _dio_mask[1] != 0)
        warning("IRQs routed to DIO2 while it drives the RF switch");
    if (_tcxo_configured && _dio_mask[2] != 0)
        warning("IRQs routed to DIO3 while it powers the TCXO");
    // A new DIO1 mask also applies to flags already latched, so the pin can change here without a
    // new event.
    updateDio1();
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdClearIrqStatus(const Args &a) {
    // A one in the parameter clears that flag, a zero leaves it. DIO1 therefore stays high while
    // another routed flag is still set.
    _irq_status &= static_cast<uint16_t>(~be16(a.p));
    updateDio1();
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdSetDio2AsRfSwitchCtrl(const Args &a) {
    _dio2_rf_switch = a.p[0] != 0;
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdSetDio3AsTcxoCtrl(const Args &a) {
    if (a.p[0] > 7) return refuse("SetDIO3AsTcxoCtrl with a voltage code above 7");
    if (!_options.has_tcxo) {
        // No TCXO behind DIO3: the oscillator cannot start from it.
        _op_error |= kOpErrXoscStart;
        _cmd_status = kCmdExecFailure;
        return After::kConfigBusy;
    }
    _tcxo_configured = true;
    // The delay comes in steps of 15.625 µs: 320 steps give 5000 µs, which transitionUs() adds to
    // switches out of STDBY_RC.
    _tcxo_delay_us = stepsToUs(be24(a.p + 1));
    // With the TCXO configured, setMode() later skips loading the crystal trim, so this value is
    // not overwritten by the first oscillator start.
    _regs[kRegXta] = 0x2F;
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdSetRfFrequency(const Args &a) {
    const uint8_t *p = a.p;
    const uint32_t word = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    // One step of the frequency word is 32 MHz / 2^25, about 0.95 Hz. The word 0x36400000 gives
    // 868000000 Hz; rounding lets words that fall between whole hertz settle on the nearest one.
    const uint32_t hz = static_cast<uint32_t>(std::llround(double(word) * 32e6 / 33554432.0));
    if (hz < 150000000u || hz > 960000000u) return refuse("SetRfFrequency outside 150-960 MHz");
    // Compared before the new value is stored, so setting the same frequency again keeps the
    // signals already heard.
    if (hz != _freq_hz) _rx.forgetSignals();  // signals heard so far were on another channel
    _freq_hz = hz;
    _freq_set = true;
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdSetPacketType(const Args &a) {
    if (a.p[0] > 3) return refuse("SetPacketType with an unknown packet type");
    _packet_type = a.p[0];
    // Parameters are meant to follow the packet type, so the host is warned if it sets packet
    // parameters before modulation again. The stored LoRa values themselves are not reset.
    _mod_set = _pkt_set = false;
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdSetCadParams(const Args &a) {
    // The code is an exponent: 0 scans 1 symbol, 4 scans 16.
    if (a.p[0] > 4) return refuse("SetCadParams with cadSymbolNum above 4 (16 symbols)");
    std::copy(a.p, a.p + 7, _cad_params.begin());
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdSetTxParams(const Args &a) {
    // The power byte is signed: 0xF7 means -9 dBm. Without the cast it would read as 247 and be
    // refused.
    const int power = static_cast<int8_t>(a.p[0]);
    const bool hp = _pa_device_sel == 0;
    // The range depends on the PA selected at this moment, so SetPaConfig belongs before
    // SetTxParams: -9 to 22 dBm when deviceSel is 0, which is also the state after reset, and -17
    // to 14 dBm otherwise.
    if (a.p[1] > 7 || power > (hp ? 22 : 14) || power < (hp ? -9 : -17))
        return refuse("SetTxParams outside the power range of the selected PA or bad ramp code");
    _tx_power_dbm = static_cast<int8_t>(power);
    _ramp = a.p[1];
    _txp_set = true;
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdSetBufferBaseAddress(const Args &a) {
    // Read when the transmission starts. The RX base is copied into the write pointer when
    // reception is set up, so changing it does not move a reception already running.
    _tx_base = a.p[0];
    _rx_base = a.p[1];
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdResetStats(const Args &) {
    _stats_rx = _stats_crc = _stats_hdr = 0;
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdClearDeviceErrors(const Args &) {
    // Clears all error bits at once. The oscillator error present from power-on with a TCXO stays
    // until this command, even after DIO3 has been configured.
    _op_error = 0;
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdSetModulationParams(const Args &a) {
    const uint8_t *p = a.p;
    if (_packet_type != kPacketTypeLora) {
        _mod_set = true;  // GFSK parameters are accepted but not modelled
        if (a.n >= 8) return After::kConfigBusy;
        violation("SetModulationParams (GFSK) with fewer than 8 parameter bytes");
        _cmd_status = kCmdProcessingError;
        return After::kDone;
    }
    // The table lists no fixed length for this command, so the check is made here and reports the
    // same status as a wrong count in execute(). Bytes after the fourth are ignored.
    if (a.n < 4) {
        violation("SetModulationParams (LoRa) with fewer than 4 parameter bytes");
        _cmd_status = kCmdProcessingError;
        return After::kDone;
    }
    if (p[0] < 5 || p[0] > 12 || !loraBandwidthValid(p[1]) || p[2] < 1 || p[2] > 7 || p[3] > 1)
        return refuse("SetModulationParams with SF, BW, CR or LDRO out of range");
    // Only a bandwidth change discards signals here; a new spreading factor keeps them. The
    // comparison must come before bw_code is overwritten.
    if (p[1] != _lora.bw_code) _rx.forgetSignals();  // another channel width: earlier ones are gone
    _lora.sf = p[0];
    _lora.bw_code = p[1];
    _lora.cr = p[2];
    _lora.ldro = p[3] != 0;
    _mod_set = true;
    if (!_lora.ldro && loraSymbolUs(_lora.sf, _lora.bw_code) > 16384) {
        warning("LDRO off with a symbol time above 16.38 ms");
    }
    return After::kConfigBusy;
}

Sx1262Model::After Sx1262Model::cmdSetPacketParams(const Args &a) {
    const uint8_t *p = a.p;
    if (_packet_type != kPacketTypeLora) {
        _pkt_set = true;
        if (a.n >= 9) return After::kConfigBusy;
        violation("SetPacketParams (GFSK) with fewer than 9 parameter bytes");
        _cmd_status = kCmdProcessingError;
        return After::kDone;
    }
    if (a.n < 6) {
        violation("SetPacketParams (LoRa) with fewer than 6 parameter bytes");
        _cmd_status = kCmdProcessingError;
        return After::kDone;
    }
    if (p[2] > 1 || p[4] > 1 || p[5] > 1)
        return refuse("SetPacketParams with header type, CRC type or IQ outside 0/1");
    // The expected order is packet type, modulation, then packet parameters. The preamble check at
    // the end uses the spreading factor as set so far, so it would judge by an old one if
    // modulation came later.
    if (!_mod_set) warning("SetPacketParams before SetModulationParams");
    _lora.preamble_symbols = be16(p);
    _lora.implicit_header = p[2] == 1;
    // Sets the length for transmission and for implicit-header reception. With an explicit header
    // the received frame's own size counts.
    _payload_len = p[3];
    _lora.crc_on = p[4] == 1;
    _iq_inverted = p[5] == 1;
    _pkt_set = true;
    if (_lora.sf <= 6 && _lora.preamble_symbols < 12)
        warning("SF5/SF6 with fewer than 12 preamble symbols");
    return After::kConfigBusy;
}

// ---------------------------------------------------------------------------------------------
// Mode commands

uint64_t Sx1262Model::transitionUs(Mode from, Mode to) const {
    // CAD runs the receiver, so it takes the RX figures: STDBY_RC to CAD costs 83 µs.
    if (to == Mode::kCad) to = Mode::kRx;
    if (from == Mode::kCad) from = Mode::kRx;
    // Stands for pairs without a figure below, such as STDBY_RC to STDBY_RC.
    uint64_t us = kBusyConfigUs;
    switch (from) {
        case Mode::kStdbyRc:
            us = to == Mode::kStdbyXosc ? 31
                 : to == Mode::kFs      ? 50
                 : to == Mode::kRx      ? 83
                 : to == Mode::kTx      ? 126
                                        : kBusyConfigUs;
            break;
        case Mode::kStdbyXosc:
            us = to == Mode::kFs   ? 40
                 : to == Mode::kRx ? 62
                 : to == Mode::kTx ? 105
                                   : kBusyConfigUs;
            break;
        case Mode::kFs:
            us = to == Mode::kRx ? 41 : to == Mode::kTx ? 76 : kBusyConfigUs;
            break;
        case Mode::kRx:
            // RX -> RX (a restart) is not published; the FS -> RX figure is used.
            us = to == Mode::kFs ? 15 : to == Mode::kTx ? 92 : to == Mode::kRx ? 41 : kBusyConfigUs;
            break;
        case Mode::kTx:
            // TX -> RX is not published; taken equal to RX -> TX.
            us = to == Mode::kFs ? 15 : to == Mode::kRx ? 92 : to == Mode::kTx ? 76 : kBusyConfigUs;
            break;
        default:
            break;
    }
    // Leaving STDBY_RC starts the oscillator: the TCXO's start-up delay comes on top.
    if (from == Mode::kStdbyRc && to != Mode::kStdbyRc && _tcxo_configured) us += _tcxo_delay_us;
    // STDBY_RC to TX with a TCXO delay of 5000 µs comes to 126 + 5000 = 5126 µs.
    return us;
}

// Changes only the mode and the effects of the first oscillator start. Timers, receiver and a
// frame on air are left alone, so callers run leaveActive() first.
void Sx1262Model::setMode(Mode m) {
    // Happens once per power-up: _xosc_started is cleared only by resetState(), so trim values the
    // host writes after the first start are kept.
    if (_mode == Mode::kStdbyRc && m != Mode::kStdbyRc && m != Mode::kSleep && !_xosc_started) {
        _xosc_started = true;
        // First crystal start loads the trim capacitors (reference §4.7).
        if (!_tcxo_configured) _regs[kRegXta] = _regs[kRegXtb] = 0x12;
    }
    _mode = m;
}

// Mode commands raise BUSY for the switching time themselves.

Sx1262Model::After Sx1262Model::cmdSetStandby(const Args &a) {
    if (a.p[0] > 1) return refuse("SetStandby with a mode other than 0 (RC) or 1 (XOSC)");
    // Saved before setMode() overwrites it, because the BUSY time depends on both the old and the
    // new mode.
    const Mode from = _mode;
    const Mode to = a.p[0] == 1 ? Mode::kStdbyXosc : Mode::kStdbyRc;
    // Standby is accepted in any awake mode, so this may cut off a frame on air or cancel a start
    // that was still waiting for BUSY.
    leaveActive();
    setMode(to);
    startBusy(transitionUs(from, to));
    return After::kDone;
}

Sx1262Model::After Sx1262Model::cmdSetFs(const Args &) {
    const Mode from = _mode;
    leaveActive();
    setMode(Mode::kFs);
    startBusy(transitionUs(from, Mode::kFs));
    return After::kDone;
}

Sx1262Model::After Sx1262Model::cmdSetTx(const Args &a) {
    if (_packet_type != kPacketTypeLora)
        return refuse("SetTx with packet type GFSK: only LoRa transmission is modelled");
    if (!_freq_set) warning("SetTx before SetRfFrequency");
    if (!_pa_set) warning("SetTx before SetPaConfig");
    if (!_txp_set) warning("SetTx before SetTxParams");
    // Bit 2 must be clear for bandwidth code 0x06 and set for the others. The reset value 0x01
    // therefore suits only code 0x06. A mismatch is a warning and the frame is still sent.
    if ((((_regs[kRegTxModulation] >> 2) & 1) != 0) != (_lora.bw_code != 0x06)) {
        warning("register 0x0889 bit 2 does not match the bandwidth (DS 15.1 workaround)");
    }
    // The reset value 0xC8 has just one of these four bits set, so the warning comes until the
    // host sets the rest.
    if ((_regs[kRegTxClamp] & 0x1E) != 0x1E)
        warning("TX clamp (0x08D8 bits 4:1) not applied (DS 15.2)");
    const Mode from = _mode;
    leaveActive();
    _tx_timeout_steps = be24(a.p);
    setMode(Mode::kTx);
    // Nothing is on air yet: startTx() runs when BUSY falls. It must be set after leaveActive(),
    // which clears the pending operation.
    _pending_op = PendingOp::kTx;
    startBusy(transitionUs(from, Mode::kTx));
    return After::kDone;
}

Sx1262Model::After Sx1262Model::cmdSetTxTone(const Args &) {
    const Mode from = _mode;
    leaveActive();
    setMode(Mode::kTx);
    // A tone produces no frame for the medium; the chip reports TX and stays there until another
    // command takes it out. _tx_active remains false, so leaving it sends no abort.
    _pending_op = PendingOp::kTxTone;
    startBusy(transitionUs(from, Mode::kTx));
    return After::kDone;
}

Sx1262Model::After Sx1262Model::cmdSetRx(const Args &a) {
    const uint32_t timeout_steps = be24(a.p);
    if (_packet_type != kPacketTypeLora)
        warning("SetRx with packet type GFSK: nothing will be received");
    // Bit 2 must be set for normal IQ and clear for inverted IQ. The reset value 0x0D has it set,
    // which suits normal IQ.
    if ((((_regs[kRegIqPolarity] >> 2) & 1) != 0) == _iq_inverted) {
        warning("register 0x0736 bit 2 does not match the IQ setting (DS 15.4 workaround)");
    }
    // Measures how long the host took from TxDone to sending SetRx. The flag stays set, because
    // startRx() still needs it for the longer time until the receiver is really on.
    if (_turnaround_pending) {
        const uint64_t us = _now - _tx_done_at_us;
        _counters.host_rearm_sum_us += us;
        _counters.host_rearm_max_us = std::max(_counters.host_rearm_max_us, us);
    }
    const Mode from = _mode;
    leaveActive();
    _rx_timeout_steps = timeout_steps;
    // Three cases: 0xFFFFFF receives until told otherwise, 0 waits for one frame without a limit,
    // and other values set a time limit for one frame.
    _rx_continuous = timeout_steps == kRxContinuous;
    // Each SetRx starts storing at the base again. Within one continuous reception the pointer
    // moves on from frame to frame.
    _rx_write_ptr = _rx_base;
    setMode(Mode::kRx);
    _pending_op = PendingOp::kRx;
    startBusy(transitionUs(from, Mode::kRx));
    return After::kDone;
}

Sx1262Model::After Sx1262Model::cmdSetRxDutyCycle(const Args &a) {
    const Mode from = _mode;
    leaveActive();
    // The listening period is at least 1 µs, even for a zero parameter. It is set after
    // leaveActive(), so that stopping the old reception comes first.
    _rx.setDutyCycle(std::max<uint64_t>(1, stepsToUs(be24(a.p))), stepsToUs(be24(a.p + 3)));
    // No overall timeout: startRx() arms none, and the cycle goes on until a packet or a command
    // ends it.
    _rx_timeout_steps = 0;
    _rx_continuous = false;
    _rx_write_ptr = _rx_base;
    setMode(Mode::kRx);
    _pending_op = PendingOp::kRx;
    startBusy(transitionUs(from, Mode::kRx));
    return After::kDone;
}

Sx1262Model::After Sx1262Model::cmdSetCad(const Args &) {
    if (_packet_type != kPacketTypeLora) return refuse("SetCad with packet type GFSK");
    const Mode from = _mode;
    leaveActive();
    setMode(Mode::kCad);
    _pending_op = PendingOp::kCad;
    startBusy(transitionUs(from, Mode::kCad));
    return After::kDone;
}

Sx1262Model::After Sx1262Model::cmdSetSleep(const Args &a) {
    leaveActive();
    // Bit 2 selects a warm start. It is kept until wake(), which decides by it whether the
    // configuration survives.
    _sleep_warm = (a.p[0] & 0x04) != 0;
    _sleep_at_us = _now;
    // A BUSY deadline still running would lower the pin in the middle of sleep. Only wake() sets a
    // new one.
    _busy_until.reset();
    setMode(Mode::kSleep);
    setBusyPin(true);  // BUSY stays high while the chip sleeps
    return After::kDone;
}

void Sx1262Model::wake(const uint8_t *cmd, size_t len) {
    if (_now - _sleep_at_us < kSleepSettleUs)
        violation("SPI transaction less than 500 us after SetSleep");
    const uint8_t op = cmd[0];
    // A transfer without an output buffer arrives here as zeros, so a plain wake-up is not
    // mistaken for ResetStats, whose opcode is 0x00.
    const bool all_zero = std::all_of(cmd, cmd + len, [](uint8_t b) { return b == 0; });
    // The command is not executed in any case. Only one whose loss the host would notice is
    // logged.
    if (!(op == kGetStatus || op == kSetStandby || all_zero)) {
        const char *name = opcodeName(op);
        char text[96];
        std::snprintf(text, sizeof text, "%s (0x%02X) carried by the wake-up transaction is lost",
                      name != nullptr ? name : "unknown opcode", op);
        violation(text);
    }
    if (_sleep_warm) {
        // Warm start keeps the configuration but not the buffer, nor the RX gain unless retained.
        _buffer.fill(0);
        // The list holds a count, then two-byte addresses. With 0x029F = 1, 0x02A0 = 0x08 and
        // 0x02A1 = 0xAC, the RX gain at 0x08AC is kept. The count is capped at 4, so an odd value
        // cannot lead the loop further on.
        bool retained = false;
        const unsigned count = std::min<unsigned>(_regs[kRegRetentionList], 4);
        for (unsigned i = 0; i < count; ++i) {
            if (be16(&_regs[kRegRetentionList + 1 + 2 * i]) == kRegRxGain) retained = true;
        }
        if (!retained) _regs[kRegRxGain] = kRxGainPowerSaving;
        _mode = Mode::kStdbyRc;
    } else {
        // A cold start loses IRQ flags and masks as well, so DIO1 has to be brought down to match.
        resetState();
        updateDio1();
    }
    // The pin is already high from sleep, so only its end is set: 340 µs after a warm start, 3500
    // µs after a cold one. Nothing is pending, so the fall starts no radio work.
    _busy_until = _now + (_sleep_warm ? kBusyWarmStartUs : kBusyColdStartUs);
}

// ---------------------------------------------------------------------------------------------
// Registers

uint8_t Sx1262Model::readRegister(uint16_t address) {
    if (address >= kRegisterSpace) {
        violation("ReadRegister beyond the register space");
        return 0;
    }
    // These four come from _random, which cmdReadRegister() refreshes; their cells in _regs are
    // not used.
    if (address >= kRegRandom0 && address < kRegRandom0 + 4) return _random[address - kRegRandom0];
    return _regs[address];
}

void Sx1262Model::writeRegister(uint16_t address, uint8_t value) {
    if (address >= kRegisterSpace) {
        violation("WriteRegister beyond the register space");
        return;
    }
    // The random registers are read-only; a write is dropped without a violation.
    if (address >= kRegRandom0 && address < kRegRandom0 + 4) return;
    // Stops only the leftover timeout of an implicit-header reception. The timeout of a reception
    // still waiting for a frame is a separate deadline and keeps running.
    if (address == kRegRtcControl && value == 0) _stale_timeout_at.reset();  // RTC stopped
    if (address == kRegEventClear && (value & 0x02) != 0) {
        _stale_timeout_at.reset();  // timeout event cleared
        // The bit triggers an action and is not stored, so a later read-modify-write of the
        // register does not repeat it.
        value &= static_cast<uint8_t>(~0x02);
    }
    _regs[address] = value;
}

uint8_t Sx1262Model::peekRegister(uint16_t address) const {
    // Reads the stored cell without logging. The mask folds higher addresses back into the
    // register space, so 0x1740 reads 0x0740; the random registers show their stored cell here,
    // not _random.
    return _regs[address & 0x0FFF];
}

// ---------------------------------------------------------------------------------------------
// Time and events

void Sx1262Model::startBusy(uint64_t duration_us) {
    if (duration_us == 0) return;
    const uint64_t until = _now + duration_us;
    // BUSY can only be extended: with 3500 µs left, a configuration command asking for 10 µs
    // changes nothing.
    _busy_until = std::max(_busy_until.value_or(0), until);
    setBusyPin(true);
}

// Includes each BUSY fall, so advance() also lowers the pin when no operation waits for it.
std::optional<uint64_t> Sx1262Model::nextDeadlineUs() const {
    return nextDeadline(true);
}

// Leaves out a BUSY fall that only ends a configuration delay. While an operation is pending the
// fall counts, because it starts radio work.
std::optional<uint64_t> Sx1262Model::nextEventUs() const {
    return nextDeadline(_pending_op != PendingOp::kNone);
}

std::optional<uint64_t> Sx1262Model::nextDeadline(bool with_plain_busy_fall) const {
    std::optional<uint64_t> d;
    auto take = [&d](const std::optional<uint64_t> &v) {
        if (v && (!d || *v < *d)) d = v;
    };
    if (with_plain_busy_fall) take(_busy_until);
    take(_tx_timeout_at);
    take(_tx_end_at);
    take(_rx.nextDeadlineUs());
    take(_rx_timeout_at);
    take(_cad_end_at);
    take(_stale_timeout_at);
    return d;
}

void Sx1262Model::advance(uint64_t now_us) {
    for (;;) {
        // Looked up again after each event, because handlers set new deadlines. If SetTx came at 0
        // from STDBY_RC, the fall at 126 µs starts the frame and sets its end, which can fire in
        // this same call.
        const std::optional<uint64_t> d = nextDeadlineUs();
        if (!d || *d > now_us) break;
        fire(*d);
    }
    // A time earlier than _now is ignored, so the clock never runs backwards.
    _now = std::max(_now, now_us);
    _rx.prune(_now);
}

void Sx1262Model::fire(uint64_t t) {
    // The clock is set to the event's own time, so handlers compute follow-up deadlines from there
    // even when the caller is late.
    _now = std::max(_now, t);
    auto due = [t](const std::optional<uint64_t> &v) { return v && *v == t; };
    // One deadline is handled per call; others due at the same time fire in the next round of
    // advance(). The order decides ties: a receiver event comes before the RX timeout, so a header
    // completed at that very moment still cancels it.
    if (due(_busy_until)) {
        onBusyFall();
    } else if (due(_tx_timeout_at)) {
        finishTx(true);
    } else if (due(_tx_end_at)) {
        finishTx(false);
    } else if (const Sx1262Receiver::Event ev = _rx.fire(t, _now, tuning());
               ev != Sx1262Receiver::Event::kNotDue) {
        onReceiverEvent(ev);
    } else if (due(_rx_timeout_at)) {
        onRxTimeout();
    } else if (due(_cad_end_at)) {
        onCadEnd();
    } else if (due(_stale_timeout_at)) {
        _stale_timeout_at.reset();
        raiseIrq(kIrqTimeout);
    }
    reportIfChanged();
}

Sx1262Receiver::Tuning Sx1262Model::tuning() const {
    Sx1262Receiver::Tuning t;
    t.freq_hz = _freq_hz;
    t.bw_code = _lora.bw_code;
    t.sf = _lora.sf;
    t.lora = _packet_type == kPacketTypeLora;
    t.implicit_header = _lora.implicit_header;
    // False during CAD, although the receiver is on then too.
    t.rx_mode = _mode == Mode::kRx;
    return t;
}

// What the chip shows of the receiver's progress: IRQs, timers and the received frame.
void Sx1262Model::onReceiverEvent(Sx1262Receiver::Event ev) {
    using Event = Sx1262Receiver::Event;
    switch (ev) {
        case Event::kLocked:
            // Without this option the timer runs on through the preamble and is stopped only by a
            // header.
            if (_stop_on_preamble) _rx_timeout_at.reset();
            raiseIrq(kIrqPreambleDetected);
            break;
        case Event::kHeaderValid:
            // A header ends the timer, so a long payload is not cut off by the RX timeout.
            _rx_timeout_at.reset();
            raiseIrq(kIrqHeaderValid);
            break;
        case Event::kHeaderImplicit:
            if (_rx_timeout_at) {
                // Without a header nothing stops the RTC: the timeout stays armed and can fire
                // after RxDone unless the host stops it (DS §15.3).
                _stale_timeout_at = _rx_timeout_at;
                _rx_timeout_at.reset();
            }
            break;
        case Event::kHeaderError:
            ++_stats_hdr;
            raiseIrq(kIrqHeaderErr);  // the receiver keeps listening; a timed RX keeps its timer
            break;
        case Event::kFrameEnd:
            onFrameEnd();
            break;
        case Event::kVerdictLate:
            warning("no verdict from the medium for frame " + std::to_string(_rx.lockedId()) +
                    "; taken as lost");
            break;
        case Event::kNotDue:
        case Event::kNone:
        case Event::kDropped:
            break;
    }
}

void Sx1262Model::onBusyFall() {
    _busy_until.reset();
    setBusyPin(false);
    const PendingOp op = _pending_op;
    // Cleared before the operation starts, so nextEventUs() and atRest() no longer treat it as
    // waiting.
    _pending_op = PendingOp::kNone;
    switch (op) {
        case PendingOp::kTx:
            startTx();
            break;
        case PendingOp::kRx:
            startRx();
            break;
        case PendingOp::kCad:
            startCad();
            break;
        case PendingOp::kTxTone:
        case PendingOp::kNone:
            break;
    }
}

LoraFrameParams Sx1262Model::frameParams() const {
    LoraFrameParams p = _lora;
    return p;
}

AirConfig Sx1262Model::airConfig() const {
    AirConfig c;
    c.freq_hz = _freq_hz;
    c.bw_code = _lora.bw_code;
    c.sf = _lora.sf;
    c.cr = _lora.cr;
    c.ldro = _lora.ldro;
    // Taken from the registers, so a sync word set with WriteRegister counts at once. The reset
    // values 0x14 and 0x24 give 0x1424.
    c.sync_word = static_cast<uint16_t>(_regs[kRegSyncWordMsb] << 8 | _regs[kRegSyncWordLsb]);
    c.iq_inverted = _iq_inverted;
    c.preamble_symbols = _lora.preamble_symbols;
    c.implicit_header = _lora.implicit_header;
    c.crc_on = _lora.crc_on;
    c.payload_len = _payload_len;
    return c;
}

void Sx1262Model::startTx() {
    TxFrame f;
    // Identifies the frame to the medium; a later transmitAbort() passes the same number.
    f.seq = ++_tx_seq;
    f.cfg = airConfig();
    f.tx_power_dbm = _tx_power_dbm;
    f.start_us = _now;
    f.airtime_us = loraTimeOnAirUs(frameParams(), _payload_len);
    f.payload.resize(_payload_len);
    // The payload is copied at the start, so later buffer writes do not change a frame on air.
    // Positions wrap: 32 bytes from 0xF0 take 0xF0 to 0xFF, then 0x00 to 0x0F.
    for (unsigned i = 0; i < _payload_len; ++i) f.payload[i] = _buffer[uint8_t(_tx_base + i)];
    _tx_active = true;
    // A second transmission cancels the measurement, so the time between two frames is not counted
    // as a TX-to-RX turnaround.
    _turnaround_pending = false;
    _last_tx_start_us = _now;
    _tx_end_at = _now + f.airtime_us;
    // Armed only if it would cut the frame. 64000 steps are 1000000 µs, so a frame of 50 ms sets
    // just its end. Zero means no timeout.
    if (_tx_timeout_steps != 0 && sx::stepsToUs(_tx_timeout_steps) < f.airtime_us) {
        _tx_timeout_at = _now + sx::stepsToUs(_tx_timeout_steps);
    }
    // The medium learns of the current radio settings before it is handed the frame.
    reportIfChanged();
    _port.transmitStart(f);
}

void Sx1262Model::finishTx(bool timed_out) {
    _tx_end_at.reset();
    _tx_timeout_at.reset();
    // Must be false before enterFallback(): leaveActive() would otherwise abort and count a frame
    // that is already finished.
    _tx_active = false;
    if (timed_out) {
        ++_counters.tx_aborted;
        _port.transmitAbort(_tx_seq, _now);
        raiseIrq(kIrqTimeout);
    } else {
        ++_counters.tx_done;
        // Starts the turnaround measurement, which the next SetRx and startRx() read. A frame that
        // timed out does not start one.
        _turnaround_pending = true;
        _tx_done_at_us = _now;
        _cmd_status = kCmdTxDone;
        raiseIrq(kIrqTxDone);
    }
    enterFallback();
}

void Sx1262Model::startRx() {
    if (_turnaround_pending) {
        _turnaround_pending = false;
        // Covers the host's delay and the switching time. With SetRx 400 µs after TxDone and 83 µs
        // of BUSY, the turnaround is 483 µs and the host's share 400 µs.
        _counters.addTurnaround(_now - _tx_done_at_us);
    }
    _rx.listen(_now);
    _rx.abandon();
    // The timeout counts from here, where the receiver comes on, so the switching time is not
    // taken from it.
    if (!_rx.dutyCycle() && !_rx_continuous && _rx_timeout_steps != 0) {
        _rx_timeout_at = _now + sx::stepsToUs(_rx_timeout_steps);
    }
}

void Sx1262Model::startCad() {
    _rx.listen(_now);
    _cad_start_us = _now;
    const uint64_t sym = loraSymbolUs(_lora.sf, _lora.bw_code);
    // The code is an exponent: the reset value 3 gives 8 symbols. With symbols of 1024 µs the scan
    // takes 8192 µs and the decision 512 µs more, so CAD ends after 8704 µs.
    const uint64_t symbols = uint64_t{1} << _cad_params[0];
    // The chip scans the symbols, then spends about half a symbol deciding (DS §6.1.5).
    _cad_end_at = _now + symbols * sym + sym / 2;
}

void Sx1262Model::onCadEnd() {
    _cad_end_at.reset();
    const uint64_t sym = loraSymbolUs(_lora.sf, _lora.bw_code);
    // The end of the scan without the half symbol for the decision, so a signal that starts during
    // the decision is not counted.
    const uint64_t scan_end = _cad_start_us + (uint64_t{1} << _cad_params[0]) * sym;
    const bool detected = _rx.cadDetects(_cad_start_us, scan_end, tuning());
    // CadDone comes with either result, and CadDetected joins it in the same call, so the host
    // never sees one without the other if both are enabled.
    raiseIrq(static_cast<uint16_t>(kIrqCadDone | (detected ? kIrqCadDetected : 0)));
    const uint8_t exit_mode = _cad_params[3];
    if (exit_mode == kCadLbt) warning("CAD exit mode CAD_LBT is not modelled; treated as CAD_ONLY");
    if (exit_mode == kCadRx && detected) {
        // Stay in RX for the CAD timeout; the receiver has been on since the CAD began.
        _mode = Mode::kRx;
        // The receiver is already on, so there is no BUSY period and no pending operation. The
        // early return matters too: leaveActive() below would stop the receiver.
        _rx_continuous = false;
        _rx_timeout_steps = static_cast<uint32_t>(be24(&_cad_params[4]));
        _rx_write_ptr = _rx_base;
        _rx.abandon();
        if (_rx_timeout_steps != 0) _rx_timeout_at = _now + sx::stepsToUs(_rx_timeout_steps);
        return;
    }
    // The other outcomes end in STDBY_RC; the configured fallback mode does not apply to CAD.
    leaveActive();
    setMode(Mode::kStdbyRc);
}

bool Sx1262Model::listening() const {
    // The mode alone is not enough: it changes with the command, whereas the receiver starts to
    // listen only when BUSY falls.
    return (_mode == Mode::kRx || _mode == Mode::kCad) && _rx.listeningAt(_now);
}

void Sx1262Model::onFrameEnd() {
    const Signal *frame = _rx.lockedSignal();
    // Without a locked frame there is nothing to deliver, and no flag or counter changes.
    if (frame == nullptr) return;
    const Signal &s = *frame;
    // With an implicit header the receiver knows only its own settings, so length and CRC use come
    // from the host's configuration; with an explicit header they come from the frame.
    const size_t n = _lora.implicit_header ? _payload_len : s.payload.size();
    const bool corrupt = s.spoil == Spoil::kHeader || s.spoil == Spoil::kPayload;
    const bool crc_present = _lora.implicit_header ? _lora.crc_on : s.cfg.crc_on;
    const uint8_t start = _rx_write_ptr;
    for (size_t i = 0; i < n; ++i) {
        // If the expected length is greater than what was sent, the rest is filled with zeros.
        uint8_t b = i < s.payload.size() ? s.payload[i] : 0;
        if (corrupt && i % 7 == 3) b ^= 0x5A;  // a damaged payload arrives with wrong bytes
        _buffer[uint8_t(start + i)] = b;
    }
    _rx_len = static_cast<uint8_t>(n);
    _rx_start = start;
    // In continuous reception the next frame is stored right behind this one, wrapping at 256;
    // _rx_start tells the host where each begins.
    _rx_write_ptr = static_cast<uint8_t>(start + n);
    _regs[kRegLoraPayloadLength] = static_cast<uint8_t>(n);
    // The coding rate goes into bits 6:4 and the other bits are kept: a rate of 1 sets 0x10.
    _regs[kRegHeaderCr] =
        static_cast<uint8_t>((_regs[kRegHeaderCr] & 0x8F) | ((s.cfg.cr & 0x07) << 4));
    _regs[kRegHeaderCrc] =
        static_cast<uint8_t>((_regs[kRegHeaderCrc] & ~0x10) | (s.cfg.crc_on ? 0x10 : 0));
    // Packet status in the chip's encodings (reference §2.25).
    const double snr_lin = std::pow(10.0, s.snr_db / 10.0);
    // Takes the noise out of the measured power. At 0 dB SNR signal and noise are equal, so -100
    // dBm becomes about -103 dBm, sent as 206.
    const double signal_dbm = s.rssi_dbm + 10.0 * std::log10(snr_lin / (1.0 + snr_lin));
    _pkt_status[0] = rawRssi(s.rssi_dbm);
    // SNR goes out as a signed byte in quarter decibels: -7.5 dB becomes -30, which is 0xE2.
    _pkt_status[1] = static_cast<uint8_t>(
        static_cast<int8_t>(std::clamp<long>(std::lround(s.snr_db * 4), -128, 127)));
    _pkt_status[2] = rawRssi(signal_dbm);
    ++_stats_rx;
    // Damage can be noticed only if a CRC is in use. Without one the frame counts as received
    // normally, wrong bytes included.
    const bool crc_error = corrupt && crc_present;
    if (crc_error) ++_stats_crc;
    ++(crc_error ? _counters.rx_done_crc : _counters.rx_done);
    // Must be checked before raiseIrq() below: a flag still set now means the host has not cleared
    // the previous frame's RxDone.
    if ((_irq_status & kIrqRxDone) != 0) ++_counters.rx_done_unread;
    _cmd_status = kCmdDataAvailable;
    _last_rx_done_us = _now;
    // Both flags are raised in one call, so a host woken by RxDone already finds the CRC error.
    raiseIrq(static_cast<uint16_t>(kIrqRxDone | (crc_error ? kIrqCrcErr : 0)));
    if (_rx.dutyCycle()) {
        leaveActive();  // a packet ends the duty cycle
        setMode(Mode::kStdbyRc);
    } else if (!_rx_continuous) {
        enterFallback();
    }
}

void Sx1262Model::onRxTimeout() {
    _rx_timeout_at.reset();
    _rx.abandon();
    raiseIrq(kIrqTimeout);
    // A timeout is raised only for timed receptions, so the chip always leaves RX here.
    enterFallback();
}

// Ends whatever the radio is doing without changing the mode. _stale_timeout_at is left alone on
// purpose, so that it can still fire after RxDone, and so is the BUSY deadline. Calling it again
// when idle does no harm to counters or medium, since an abort needs _tx_active.
void Sx1262Model::leaveActive() {
    if (_tx_active) {
        _tx_active = false;
        ++_counters.tx_aborted;
        _port.transmitAbort(_tx_seq, _now);
    }
    _tx_end_at.reset();
    _tx_timeout_at.reset();
    _rx.stop();
    _rx_timeout_at.reset();
    _cad_end_at.reset();
    _pending_op = PendingOp::kNone;
}

// Unlike a mode command, this switch takes effect at once and raises no BUSY.
void Sx1262Model::enterFallback() {
    leaveActive();
    setMode(_fallback == kFallbackFs          ? Mode::kFs
            : _fallback == kFallbackStdbyXosc ? Mode::kStdbyXosc
                                              : Mode::kStdbyRc);
}

// ---------------------------------------------------------------------------------------------
// Medium side

void Sx1262Model::signalStart(uint64_t now_us, Signal signal) {
    // Brings the receiver up to the present first, so the new signal meets the state that holds at
    // its arrival.
    advance(now_us);
    _rx.add(std::move(signal));
}

void Sx1262Model::signalSpoiled(uint64_t now_us, uint64_t id, Spoil kind) {
    advance(now_us);
    _rx.spoil(id, kind);
}

void Sx1262Model::signalVerdict(uint64_t now_us, uint64_t id, Spoil kind, double snr_db) {
    // The verdict is taken before time moves on to now_us: when it is read together with the end
    // of the verdict wait (the station's thread woke late for both), it was sent long before.
    if (_rx.verdict(_now, id, kind, snr_db) == Sx1262Receiver::Event::kFrameEnd) {
        // The verdict completed the frame, so it is delivered at the current _now, before the
        // later time is applied.
        onFrameEnd();
        reportIfChanged();
    }
    advance(now_us);
}

void Sx1262Model::signalCut(uint64_t now_us, uint64_t id, uint64_t end_us, Spoil kind) {
    advance(now_us);
    if (_rx.cut(id, end_us, kind, tuning()) == Sx1262Receiver::Event::kHeaderError) {
        onReceiverEvent(Sx1262Receiver::Event::kHeaderError);
        reportIfChanged();
    }
}

// ---------------------------------------------------------------------------------------------
// Outputs and measurements

void Sx1262Model::raiseIrq(uint16_t bits) {
    // A flag that is masked out is lost, and enabling it later does not bring it back. After a
    // reset the mask is 0, so nothing latches before SetDioIrqParams.
    _irq_status |= static_cast<uint16_t>(bits & _irq_mask);  // only enabled flags latch
    updateDio1();
}

void Sx1262Model::updateDio1() {
    // DIO1 is a level: it stays high while any routed flag is set, and a second flag makes no new
    // edge. This must run after each change of the flags or the mask.
    const bool level = (_irq_status & _dio_mask[0]) != 0;
    if (level == _dio1_pin) return;
    _dio1_pin = level;
    if (_pins != nullptr) _pins->pinChanged(1, level ? 1 : 0);
}

void Sx1262Model::setBusyPin(bool level) {
    // The sink hears only about real changes, so extending BUSY sends no second notification.
    if (level == _busy_pin) return;
    _busy_pin = level;
    if (_pins != nullptr) _pins->pinChanged(2, level ? 1 : 0);
}

// Uses the same codes as pinChanged(): 1 for DIO1, 2 for BUSY. Other codes give -1.
int Sx1262Model::pin(int code) const {
    if (code == 1) return _dio1_pin ? 1 : 0;
    if (code == 2) return _busy_pin ? 1 : 0;
    return -1;
}

uint8_t Sx1262Model::statusByte() const {
    // Mode in bits 6:4, command status in bits 3:1. STDBY_RC after a finished transmission is 2 <<
    // 4 | 6 << 1 = 0x2C.
    return static_cast<uint8_t>(statusModeOf(_mode) << 4 | (_cmd_status & 0x07) << 1);
}

RadioReport Sx1262Model::currentReport() const {
    RadioReport r;
    switch (_mode) {
        case Mode::kSleep:
            r.mode = AirMode::kSleep;
            break;
        case Mode::kTx:
            r.mode = AirMode::kTx;
            break;
        case Mode::kRx:
        case Mode::kCad:
            r.mode = AirMode::kRx;
            break;
        // Both standby modes and FS count as idle, so switching among them does not change the
        // reported mode.
        default:
            r.mode = AirMode::kIdle;
            break;
    }
    r.cfg = airConfig();
    r.tx_power_dbm = _tx_power_dbm;
    r.at_us = _now;
    return r;
}

void Sx1262Model::reportIfChanged() {
    const RadioReport r = currentReport();
    if (_report_sent && r == _last_report) return;
    // Stored before the port is called, so a call coming back from there would compare with the
    // new report.
    _last_report = r;
    _report_sent = true;
    _port.reportRadio(r);
}

// FS does not count as rest, and neither does a start still waiting for BUSY. A BUSY period that
// only ends a configuration command does not matter here.
bool Sx1262Model::atRest() const {
    if (_mode == Mode::kSleep) return true;
    return (_mode == Mode::kStdbyRc || _mode == Mode::kStdbyXosc) &&
           _pending_op == PendingOp::kNone && !_tx_active;
}

void Sx1262Model::clearViolations() {
    _violation_count = 0;
    _violation_log.clear();
    _warning_log.clear();
}

void Sx1262Model::violation(const std::string &what) {
    // Keeps counting after the log is full, so the count can be higher than the number of entries.
    ++_violation_count;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%llu us] ", static_cast<unsigned long long>(_now));
    _violation_log.push_back(stamp + what);
    if (_violation_log.size() > kLogLimit) _violation_log.pop_front();
}

void Sx1262Model::warning(const std::string &what) {
    // Drops only direct repeats: A, A, B, A is stored as A, B, A. Warnings carry no time stamp,
    // which would make equal texts differ.
    if (!_warning_log.empty() && _warning_log.back() == what) return;
    _warning_log.push_back(what);
    if (_warning_log.size() > kLogLimit) _warning_log.pop_front();
}

}  // namespace kivra
