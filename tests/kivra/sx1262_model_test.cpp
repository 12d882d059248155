// The chip model's command handling on a test clock: modes and BUSY, buffer and registers,
// IRQ latching and the DIO1 mask, TX and RX timing, status bytes and violation counting.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "ModelBench.h"
#include "kivra/air/TimeOnAir.h"

namespace {

using namespace kivra;
using namespace kivra::test;
using Mode = Sx1262Model::Mode;

// Carries the fields of a LoraSetup that decide a frame's length over to the library's own
// time-on-air formula, so the tests' signals end exactly when the chip expects them to.
uint64_t airtimeUs(const LoraSetup &s, unsigned payload) {
    return loraTimeOnAirUs(
        LoraFrameParams{s.sf, s.bw_code, s.cr, s.ldro, s.preamble, s.implicit_header, s.crc_on},
        payload);
}

// Builds a decodable frame as the medium would announce it, at -80 dBm and 8 dB, ending one time
// on air after its start. Unless a test sets verdict_follows, the model finishes such a frame
// without waiting for a verdict. The channel fields are taken from the setup, so a receiver with
// the same setup is tuned to it.
Signal makeSignal(const LoraSetup &s, uint64_t id, uint64_t start_us,
                  std::vector<uint8_t> payload) {
    Signal sig;
    sig.id = id;
    sig.start_us = start_us;
    sig.end_us = start_us + airtimeUs(s, unsigned(payload.size()));
    sig.rssi_dbm = -80.0;
    sig.snr_db = 8.0;
    sig.decodable = true;
    sig.cfg.freq_hz = s.freq_hz;
    sig.cfg.bw_code = s.bw_code;
    sig.cfg.sf = s.sf;
    sig.cfg.cr = s.cr;
    sig.cfg.preamble_symbols = s.preamble;
    sig.cfg.crc_on = s.crc_on;
    sig.cfg.implicit_header = s.implicit_header;
    sig.payload = std::move(payload);
    return sig;
}

TEST(Sx1262Model, PowerOnState) {
    ModelBench b;
    EXPECT_EQ(ChipCommands::modeOf(b.chip.status()), 2);  // STDBY_RC
    EXPECT_EQ(b.model.pin(1), 0);
    EXPECT_EQ(b.model.pin(2), 0);
    const struct {
        uint16_t address;
        uint8_t value;
    } resets[] = {{0x0740, 0x14}, {0x0741, 0x24}, {0x08AC, 0x94}, {0x08E7, 0x18}, {0x0736, 0x0D},
                  {0x0889, 0x01}, {0x08D8, 0xC8}, {0x0911, 0x05}, {0x0912, 0x05}};
    for (const auto &r : resets)
        EXPECT_EQ(b.chip.readRegister(r.address), r.value) << std::hex << r.address;
    // The answer is the third byte clocked in: the first two come with the opcode and the status.
    EXPECT_EQ(b.chip.cmd({sx::kGetPacketType, 0, 0})[2], sx::kPacketTypeGfsk);
    EXPECT_TRUE(b.model.atRest());
    EXPECT_EQ(b.model.violationCount(), 0u);
}

// For each target mode, a freshly configured chip in STDBY_RC gets one command and must raise BUSY
// at once, show the new mode in the status byte and lower BUSY after exactly the listed time. RC
// to XOSC, for instance, ends at t0 + 31 us. CAD shows as mode 5, the same as RX.
TEST(Sx1262Model, ModeChangesRaiseBusyForTheSwitchingTime) {
    const struct {
        const char *name;
        std::vector<uint8_t> command;
        int status_mode;
        uint64_t busy_us;
    } cases[] = {
        {"RC->XOSC", {sx::kSetStandby, 1}, 3, 31},
        {"RC->FS", {sx::kSetFs}, 4, 50},
        {"RC->RX", {sx::kSetRx, 0xFF, 0xFF, 0xFF}, 5, 83},
        {"RC->TX", {sx::kSetTx, 0, 0, 0}, 6, 126},
        {"RC->CAD", {sx::kSetCad}, 5, 83},
    };
    for (const auto &c : cases) {
        ModelBench b;
        b.chip.configure(LoraSetup{});
        // BUSY from the configuration has to be over first, or its fall would be taken for the end
        // of the mode change.
        b.waitReady();
        const uint64_t t0 = b.now;
        b.chip.cmd(c.command);
        EXPECT_EQ(b.model.pin(2), 1) << c.name;
        EXPECT_EQ(ChipCommands::modeOf(b.chip.cmd({sx::kGetStatus, 0})[1]), c.status_mode)
            << c.name;
        b.waitReady();
        EXPECT_EQ(b.pinTime(2, 0, t0), t0 + c.busy_us) << c.name;
        EXPECT_EQ(b.model.violationCount(), 0u)
            << c.name << ": " << (b.model.violations().empty() ? "" : b.model.violations().back());
    }
}

TEST(Sx1262Model, ConfigWritesRaiseBusyBrieflyAndReadsNot) {
    ModelBench b;
    const uint64_t t0 = b.now;
    b.chip.cmd({sx::kSetBufferBaseAddress, 0, 0});
    EXPECT_EQ(b.model.pin(2), 1);
    b.waitReady();
    // The clock moves only while waiting, not during a transfer, so the whole difference is the
    // BUSY time of the write.
    EXPECT_EQ(b.now, t0 + sx::kBusyConfigUs);
    b.chip.cmd({sx::kGetIrqStatus, 0, 0, 0});
    EXPECT_EQ(b.model.pin(2), 0);
}

TEST(Sx1262Model, BufferWrapsAndReadLayoutsFollowTheDatasheet) {
    ModelBench b;
    std::vector<uint8_t> data;
    for (int i = 0; i < 10; ++i) data.push_back(uint8_t(0xA0 + i));
    b.chip.writeBuffer(250, data);  // 250..255 then 0..3
    EXPECT_EQ(b.chip.readBuffer(250, 10), data);
    // Address 250 plus 6 reaches 256 and wraps to 0, so data[6] to data[9] lie at 0 to 3.
    EXPECT_EQ(b.chip.readBuffer(0, 4), std::vector<uint8_t>(data.begin() + 6, data.end()));
    // ReadBuffer: x St St d0...; ReadRegister: x St St St d0...
    const std::vector<uint8_t> rb = b.chip.cmd({sx::kReadBuffer, 250, 0, 0});
    // The status is repeated in both bytes ahead of the data; a register read has one more byte
    // before its data, so that starts at index 4.
    EXPECT_EQ(rb[1], rb[2]);
    EXPECT_EQ(rb[3], 0xA0);
    const std::vector<uint8_t> rr = b.chip.cmd({sx::kReadRegister, 0x07, 0x40, 0, 0, 0});
    EXPECT_EQ(rr[4], 0x14);
    EXPECT_EQ(rr[5], 0x24);  // auto-increment
}

// The reply may be clocked into the command's own buffer, or overlap it, and a transfer may
// send no bytes of its own (zeros): the chip answers the same in every case, also for
// transfers longer than any command.
TEST(Sx1262Model, AnswersTheSameWhereverTheReplyGoes) {
    ModelBench b;
    std::vector<uint8_t> data;
    for (int i = 0; i < 256; ++i) data.push_back(uint8_t(i * 13 + 1));
    b.chip.writeBuffer(0, data);
    // Builds a ReadBuffer command from offset 200 with room for n answer bytes. 256 of them run
    // through the whole buffer and end at 199; 700 go round more than twice.
    auto readBuffer = [](size_t n) {
        std::vector<uint8_t> c(3 + n, 0);
        c[0] = sx::kReadBuffer;
        c[1] = 200;
        return c;
    };
    const struct {
        const char *what;
        std::vector<uint8_t> cmd;
    } cases[] = {
        {"status", {sx::kGetStatus, 0}},
        {"register read", {sx::kReadRegister, 0x07, 0x40, 0, 0, 0}},
        {"the whole buffer", readBuffer(256)},
        {"longer than any command (wraps the buffer)", readBuffer(700)},
        {"no bytes sent (zeros)", std::vector<uint8_t>(40, 0)},
    };
    // The status byte shows the previous command's outcome once: each try starts clean.
    auto fresh = [&b] {
        b.waitReady();
        b.chip.status();
        b.waitReady();
    };
    for (const auto &c : cases) {
        const size_t n = c.cmd.size();
        fresh();
        const std::vector<uint8_t> apart = b.chip.cmd(c.cmd);
        fresh();

        std::vector<uint8_t> same = c.cmd;
        b.model.transfer(b.now, same.data(), n, same.data());
        EXPECT_EQ(same, apart) << c.what << ": reply into the command";
        fresh();

        // With a shift of 1 each reply byte lands on the command byte that is read next, so a chip
        // that wrote its answer while still reading would corrupt its own input; with -1 it lands
        // on one already read. One spare byte at each end of buf keeps both shifts inside it.
        for (const ptrdiff_t shift : {ptrdiff_t{1}, ptrdiff_t{-1}}) {
            std::vector<uint8_t> buf(n + 2, 0);
            uint8_t *out = buf.data() + 1;
            std::copy(c.cmd.begin(), c.cmd.end(), out);
            b.model.transfer(b.now, out, n, out + shift);
            EXPECT_EQ(std::vector<uint8_t>(out + shift, out + shift + ptrdiff_t(n)), apart)
                << c.what << ": overlapping by " << shift;
            fresh();
        }

        // A null command pointer means zeros are sent, so this can only be compared with a case
        // whose command is all zeros. The 0xEE fill makes a reply byte left unwritten stand out.
        if (std::all_of(c.cmd.begin(), c.cmd.end(), [](uint8_t x) { return x == 0; })) {
            std::vector<uint8_t> in(n, 0xEE);
            b.model.transfer(b.now, nullptr, n, in.data());
            EXPECT_EQ(in, apart) << c.what << ": no command bytes";
        }
    }
}

TEST(Sx1262Model, TransmitEndsWithTxDoneAfterTheTimeOnAir) {
    ModelBench b;
    LoraSetup s;
    s.dio1_mask = sx::kIrqTxDone;
    b.chip.configure(s);
    const std::vector<uint8_t> payload{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    b.chip.transmit(payload);
    const uint64_t busy_from = b.now;
    b.waitReady();
    const uint64_t start = b.now;
    // SetTx from STDBY_RC holds BUSY for 126 us; the frame goes on air when BUSY falls, not when
    // the command is sent.
    EXPECT_EQ(start, busy_from + 126);
    ASSERT_EQ(b.port.frames.size(), 1u);
    EXPECT_EQ(b.port.frames[0].payload, payload);
    EXPECT_EQ(b.port.frames[0].start_us, start);
    // 177152 us is 43.25 symbols of 4096 us: 20.25 for preamble and sync word, 8 that open the
    // payload part and 15 for the rest of the coded payload.
    EXPECT_EQ(b.port.frames[0].airtime_us, 177152u);
    EXPECT_EQ(b.port.frames[0].cfg.sync_word, 0x1424);
    b.runFor(400000);
    EXPECT_EQ(b.pinTime(1, 1), start + 177152);
    EXPECT_EQ(b.pins.rises(1), 1);
    // Reading the IRQ status also clocks out a status byte, which takes up the one-time TX-done
    // outcome; the next status is therefore 0.
    EXPECT_EQ(b.chip.irq(), sx::kIrqTxDone);
    // The TX-done command status shows once, then is cleared.
    EXPECT_EQ(ChipCommands::cmdStatusOf(b.chip.status()), 0);
    EXPECT_EQ(ChipCommands::modeOf(b.chip.status()), 2);  // fallback STDBY_RC
    b.chip.clearIrq(0xFFFF);
    EXPECT_EQ(b.model.pin(1), 0);
    EXPECT_TRUE(b.model.atRest());
    EXPECT_EQ(b.model.violationCount(), 0u);
}

TEST(Sx1262Model, TxDoneStatusIsReportedOnce) {
    ModelBench b;
    b.chip.configure(LoraSetup{});
    b.chip.transmit({1, 2, 3});
    b.runFor(300000);
    // The first status byte after the frame carries the outcome, so nothing may be sent to the
    // chip between the end of the wait and this line.
    EXPECT_EQ(ChipCommands::cmdStatusOf(b.chip.cmd({sx::kGetStatus, 0})[1]), sx::kCmdTxDone);
    EXPECT_EQ(ChipCommands::cmdStatusOf(b.chip.cmd({sx::kGetStatus, 0})[1]), 0);
}

TEST(Sx1262Model, FallbackModeAndTxTimeout) {
    ModelBench b;
    b.chip.configure(LoraSetup{});
    b.chip.cmd({sx::kSetRxTxFallbackMode, sx::kFallbackFs});
    b.chip.transmit({1, 2, 3});
    b.runFor(300000);
    EXPECT_EQ(ChipCommands::modeOf(b.chip.status()), 4);  // FS
    b.chip.clearIrq(0xFFFF);
    // Timeouts count in steps of 15.625 us, 64 to the millisecond, so 640 steps are 10 ms, while
    // this 3-byte frame would need about 157 ms. The chip gives up in the middle: Timeout instead
    // of TxDone, and the medium is told the moment the frame was cut.
    b.chip.transmit({1, 2, 3}, 64 * 10);  // 10 ms timeout, shorter than the frame
    b.waitReady();
    const uint64_t start = b.now;
    b.runFor(300000);
    EXPECT_EQ(b.chip.irq(), sx::kIrqTimeout);
    ASSERT_EQ(b.port.aborts.size(), 1u);
    EXPECT_EQ(b.port.aborts[0].second, start + 10000);
}

// Two masks work one after the other. The IRQ mask decides whether an event is latched in the
// status at all; the DIO1 mask decides which latched flags raise the pin. In the third case TxDone
// is routed but not enabled, so the status stays 0 and the pin does not rise.
TEST(Sx1262Model, IrqLatchesOnlyThroughTheMaskAndDio1FollowsItsMask) {
    const struct {
        const char *name;
        uint16_t irq_mask;
        uint16_t dio1_mask;
        uint16_t expect_status;
        int expect_dio1_rises;
    } cases[] = {
        {"enabled and routed", 0x03FF, sx::kIrqTxDone, sx::kIrqTxDone, 1},
        {"enabled, not routed", 0x03FF, sx::kIrqRxDone, sx::kIrqTxDone, 0},
        {"routed but not enabled", sx::kIrqRxDone, sx::kIrqTxDone, 0, 0},
    };
    for (const auto &c : cases) {
        ModelBench b;
        LoraSetup s;
        s.irq_mask = c.irq_mask;
        s.dio1_mask = c.dio1_mask;
        b.chip.configure(s);
        b.chip.transmit({9, 9});
        b.runFor(300000);
        EXPECT_EQ(b.chip.irq(), c.expect_status) << c.name;
        EXPECT_EQ(b.pins.rises(1), c.expect_dio1_rises) << c.name;
    }
}

// DIO1 is high as long as a routed flag is latched. The first frame leaves Timeout behind and
// nothing clears it, so the second adds TxDone to it; clearing Timeout alone keeps the pin up, and
// clearing the last flag drops it.
TEST(Sx1262Model, ClearingPartOfTheRoutedFlagsKeepsDio1High) {
    ModelBench b;
    LoraSetup s;
    s.dio1_mask = sx::kIrqTxDone | sx::kIrqTimeout;
    b.chip.configure(s);
    b.chip.transmit({1}, 64);  // times out after 1 ms
    b.runFor(300000);
    b.chip.transmit({1});
    b.runFor(300000);
    EXPECT_EQ(b.chip.irq(), sx::kIrqTxDone | sx::kIrqTimeout);
    b.chip.clearIrq(sx::kIrqTimeout);
    EXPECT_EQ(b.model.pin(1), 1);
    b.chip.clearIrq(sx::kIrqTxDone);
    EXPECT_EQ(b.model.pin(1), 0);
}

TEST(Sx1262Model, UnknownOpcodeGetsCommandErrorStatus) {
    ModelBench b;
    const std::vector<uint8_t> in = b.chip.cmd({0x42, 0x00, 0x00});
    // The error shows in the same transfer because bytes follow the opcode, and the chip stays in
    // STDBY_RC.
    EXPECT_EQ(ChipCommands::cmdStatusOf(in[1]), sx::kCmdProcessingError);
    EXPECT_EQ(ChipCommands::modeOf(in[1]), 2);
    EXPECT_EQ(b.model.violationCount(), 1u);
    // An opcode alone: the error shows in the next status byte, once.
    b.chip.cmd({0xFE});
    EXPECT_EQ(ChipCommands::cmdStatusOf(b.chip.status()), sx::kCmdProcessingError);
    EXPECT_EQ(ChipCommands::cmdStatusOf(b.chip.status()), 0);
    EXPECT_EQ(b.model.violationCount(), 2u);
}

// Two kinds of refusal: a command with missing parameters gives a processing error, one that is
// complete but has a value out of range or comes in the wrong mode gives an execution failure. The
// frequency example is such a value: 0x06400000 steps of 32 MHz / 2^25 are 100 MHz.
TEST(Sx1262Model, RejectedCommandsAreCountedAndReported) {
    const struct {
        const char *name;
        std::vector<std::vector<uint8_t>> setup;
        std::vector<uint8_t> command;
        int cmd_status;  // in the next status byte
    } cases[] = {
        {"SetStandby without its parameter", {}, {sx::kSetStandby}, sx::kCmdProcessingError},
        {"SetRx with two timeout bytes", {}, {sx::kSetRx, 0xFF, 0xFF}, sx::kCmdProcessingError},
        {"SetSleep from RX",
         {{sx::kSetPacketType, 1}, {sx::kSetRx, 0xFF, 0xFF, 0xFF}},
         {sx::kSetSleep, 0x04},
         sx::kCmdExecFailure},
        {"Calibrate in STDBY_XOSC",
         {{sx::kSetStandby, 1}},
         {sx::kCalibrate, 0x7F},
         sx::kCmdExecFailure},
        {"SetPacketType in RX",
         {{sx::kSetPacketType, 1}, {sx::kSetRx, 0xFF, 0xFF, 0xFF}},
         {sx::kSetPacketType, 1},
         sx::kCmdExecFailure},
        {"SetTx in TX",
         {{sx::kSetPacketType, 1}, {sx::kSetTx, 0, 0, 0}},
         {sx::kSetTx, 0, 0, 0},
         sx::kCmdExecFailure},
        {"SetModulationParams SF13",
         {{sx::kSetPacketType, 1}},
         {sx::kSetModulationParams, 13, 4, 1, 0},
         sx::kCmdExecFailure},
        {"SetPaConfig duty 7 on the HP PA",
         {},
         {sx::kSetPaConfig, 0x07, 0x07, 0x00, 0x01},
         sx::kCmdExecFailure},
        {"SetRfFrequency 100 MHz",
         {},
         {sx::kSetRfFrequency, 0x06, 0x40, 0x00, 0x00},
         sx::kCmdExecFailure},
    };
    for (const auto &c : cases) {
        ModelBench b;
        for (const auto &s : c.setup) b.chip.cmd(s);
        // The setup has to be accepted in full, so that the single violation counted below belongs
        // to the command under test.
        ASSERT_EQ(b.model.violationCount(), 0u) << c.name;
        b.chip.cmd(c.command);
        EXPECT_EQ(b.model.violationCount(), 1u) << c.name;
        EXPECT_EQ(ChipCommands::cmdStatusOf(b.chip.status()), c.cmd_status) << c.name;
    }
}

// Parameter counts of the command set (DS §13): one byte short is a processing error naming
// the command; commands that carry data or clock out an answer take more.
TEST(Sx1262Model, EveryCommandChecksItsParameterCount) {
    const struct {
        uint8_t opcode;
        const char *name;
        size_t params;
        bool takes_more;
    } commands[] = {
        {sx::kSetSleep, "SetSleep", 1, false},
        {sx::kSetStandby, "SetStandby", 1, false},
        {sx::kSetFs, "SetFs", 0, false},
        {sx::kSetTx, "SetTx", 3, false},
        {sx::kSetRx, "SetRx", 3, false},
        {sx::kStopTimerOnPreamble, "StopTimerOnPreamble", 1, false},
        {sx::kSetRxDutyCycle, "SetRxDutyCycle", 6, false},
        {sx::kSetCad, "SetCad", 0, false},
        {sx::kSetTxContinuousWave, "SetTxContinuousWave", 0, false},
        {sx::kSetTxInfinitePreamble, "SetTxInfinitePreamble", 0, false},
        {sx::kSetRegulatorMode, "SetRegulatorMode", 1, false},
        {sx::kCalibrate, "Calibrate", 1, false},
        {sx::kCalibrateImage, "CalibrateImage", 2, false},
        {sx::kSetPaConfig, "SetPaConfig", 4, false},
        {sx::kSetRxTxFallbackMode, "SetRxTxFallbackMode", 1, false},
        {sx::kWriteRegister, "WriteRegister", 2, true},
        {sx::kReadRegister, "ReadRegister", 3, true},
        {sx::kWriteBuffer, "WriteBuffer", 1, true},
        {sx::kReadBuffer, "ReadBuffer", 2, true},
        {sx::kSetDioIrqParams, "SetDioIrqParams", 8, false},
        {sx::kClearIrqStatus, "ClearIrqStatus", 2, false},
        {sx::kSetDio2AsRfSwitchCtrl, "SetDIO2AsRfSwitchCtrl", 1, false},
        {sx::kSetDio3AsTcxoCtrl, "SetDIO3AsTcxoCtrl", 4, false},
        {sx::kSetRfFrequency, "SetRfFrequency", 4, false},
        {sx::kSetPacketType, "SetPacketType", 1, false},
        {sx::kSetCadParams, "SetCadParams", 7, false},
        {sx::kSetTxParams, "SetTxParams", 2, false},
        {sx::kSetBufferBaseAddress, "SetBufferBaseAddress", 2, false},
        {sx::kResetStats, "ResetStats", 6, true},
        {sx::kClearDeviceErrors, "ClearDeviceErrors", 2, false},
    };
    for (const auto &c : commands) {
        // Each command is tried one byte short and one byte over. For commands without parameters,
        // params - 1 wraps round to the largest size_t; the check below skips that value, leaving
        // only the case of one byte too many.
        for (const size_t sent : {c.params - 1, c.params + 1}) {
            if (c.params == 0 && sent != 1) continue;
            ModelBench b;
            std::vector<uint8_t> command(1 + sent, 0);
            command[0] = c.opcode;
            b.chip.cmd(command);
            // Too few bytes are refused for every command, too many only for those that carry no
            // data or answer. SetTx with 2 or 4 bytes is refused; WriteBuffer is refused with 0
            // and taken with 2.
            const bool refused = sent < c.params || !c.takes_more;
            const std::string what = std::string(c.name) + " with " + std::to_string(sent);
            ASSERT_EQ(b.model.violationCount(), refused ? 1u : 0u) << what;
            if (!refused) continue;
            // The count asserted above guarantees an entry here. For SetTx one byte short, its
            // text says that it came with 2 parameter bytes, 3 expected.
            const std::string &note = b.model.violations().back();
            EXPECT_NE(note.find(std::string("] ") + c.name + " (0x"), std::string::npos) << note;
            EXPECT_NE(note.find(" with " + std::to_string(sent) + " parameter bytes, " +
                                std::to_string(c.params) + " expected"),
                      std::string::npos)
                << note;
            EXPECT_EQ(ChipCommands::cmdStatusOf(b.chip.status()), sx::kCmdProcessingError) << what;
        }
    }
}

// The modes each mode-bound command is accepted in (DS §13); elsewhere it is refused by name.
TEST(Sx1262Model, ModeBoundCommandsAreTakenOnlyInTheirModes) {
    // One bit per mode, so that a command's allowed modes are the sum of its bits and the test for
    // one mode is a bitwise and.
    enum : unsigned { kRc = 1, kXosc = 2, kFs = 4, kRx = 8, kTx = 16 };
    const struct {
        const char *name;
        std::vector<uint8_t> command;
        unsigned modes;
    } commands[] = {
        {"SetFs", {sx::kSetFs}, kRc | kXosc | kFs | kRx | kTx},
        {"SetTx", {sx::kSetTx, 0, 0, 0}, kRc | kXosc | kFs | kRx},
        {"SetRx", {sx::kSetRx, 0xFF, 0xFF, 0xFF}, kRc | kXosc | kFs | kRx | kTx},
        {"SetCad", {sx::kSetCad}, kRc | kXosc | kFs | kRx},
        {"SetTxContinuousWave", {sx::kSetTxContinuousWave}, kRc | kXosc | kFs},
        {"SetTxInfinitePreamble", {sx::kSetTxInfinitePreamble}, kRc | kXosc | kFs},
        {"SetRxDutyCycle", {sx::kSetRxDutyCycle, 0, 0, 1, 0, 0, 1}, kRc},
        {"SetSleep", {sx::kSetSleep, 0x04}, kRc | kXosc},
        {"SetRegulatorMode", {sx::kSetRegulatorMode, 1}, kRc},
        {"Calibrate", {sx::kCalibrate, 0x7F}, kRc},
        {"CalibrateImage", {sx::kCalibrateImage, 0xD7, 0xDB}, kRc},
        {"SetDIO3AsTcxoCtrl", {sx::kSetDio3AsTcxoCtrl, 0x02, 0, 0, 0x40}, kRc},
        {"SetPacketType", {sx::kSetPacketType, 1}, kRc | kXosc},
        {"SetStandby", {sx::kSetStandby, 0}, kRc | kXosc | kFs | kRx | kTx},
        {"SetRfFrequency", {sx::kSetRfFrequency, 0x36, 0x58, 0, 0}, kRc | kXosc | kFs | kRx | kTx},
    };
    const struct {
        unsigned mode;
        const char *name;
        std::vector<std::vector<uint8_t>> enter;
    } modes[] = {
        {kRc, "STDBY_RC", {}},
        {kXosc, "STDBY_XOSC", {{sx::kSetStandby, 1}}},
        {kFs, "FS", {{sx::kSetFs}}},
        {kRx, "RX", {{sx::kSetRx, 0xFF, 0xFF, 0xFF}}},
        {kTx, "TX", {{sx::kSetTx, 0, 0, 0}}},
    };
    // All 75 pairs of command and mode get a chip of their own, since an accepted command may
    // change the mode.
    for (const auto &c : commands) {
        for (const auto &m : modes) {
            ModelBench b;
            b.chip.configure(LoraSetup{});
            for (const auto &e : m.enter) b.chip.cmd(e);
            // BUSY must be over and the violation list empty before the command, so that what is
            // counted next comes from its mode alone. The clock moves only until BUSY falls, so a
            // chip put into TX is still sending.
            b.waitReady();
            b.model.clearViolations();
            b.chip.cmd(c.command);
            const bool taken = (c.modes & m.mode) != 0;
            const std::string what = std::string(c.name) + " in " + m.name;
            ASSERT_EQ(b.model.violationCount(), taken ? 0u : 1u) << what;
            if (taken) continue;
            EXPECT_NE(b.model.violations().back().find(std::string(c.name) + " (0x"),
                      std::string::npos)
                << b.model.violations().back();
            EXPECT_NE(b.model.violations().back().find(std::string("rejected in mode ") + m.name),
                      std::string::npos)
                << b.model.violations().back();
        }
    }
}

TEST(Sx1262Model, CommandWhileBusyIsAViolationButGetStatusIsNot) {
    ModelBench b;
    b.chip.configure(LoraSetup{});
    b.chip.cmd({sx::kCalibrate, 0x7F});
    uint8_t in[2];
    const uint8_t get_status[2] = {sx::kGetStatus, 0};
    // These transfers go to the model directly at chosen times, because the command helper first
    // waits for BUSY to fall. Calibration keeps BUSY high at both moments: GetStatus passes,
    // SetStandby is counted.
    b.model.transfer(b.now + 100, get_status, 2, in);
    EXPECT_EQ(b.model.violationCount(), 0u);
    const uint8_t standby[2] = {sx::kSetStandby, 0};
    b.model.transfer(b.now + 200, standby, 2, in);
    EXPECT_EQ(b.model.violationCount(), 1u);
    EXPECT_NE(b.model.violations().back().find("BUSY"), std::string::npos);
    b.runFor(3500);
    EXPECT_EQ(b.model.pin(2), 0);  // calibration over
}

TEST(Sx1262Model, WarmSleepKeepsConfigurationButNotBufferOrRxGain) {
    ModelBench b;
    b.chip.configure(LoraSetup{});
    b.chip.writeBuffer(0, {1, 2, 3});
    b.chip.writeRegister(sx::kRegRxGain, sx::kRxGainBoosted);
    // Bit 2 of the sleep parameter asks for a warm start, which keeps the configuration. Below,
    // sync word and packet type come back as set, while the buffer reads zeros and the RX gain is
    // back at power saving.
    b.chip.cmd({sx::kSetSleep, 0x04});
    EXPECT_EQ(b.model.pin(2), 1);
    EXPECT_EQ(b.model.mode(), Mode::kSleep);
    // Long enough asleep: waking after only 100 us, as in the cold sleep test, counts as a
    // violation.
    b.runFor(1000);
    const uint64_t wake = b.now;
    uint8_t in[2];
    const uint8_t get_status[2] = {sx::kGetStatus, 0};
    b.model.transfer(b.now, get_status, 2, in);  // NSS falling edge wakes the chip
    EXPECT_EQ(b.model.pin(2), 1);
    b.waitReady();
    EXPECT_EQ(b.pinTime(2, 0, wake), wake + sx::kBusyWarmStartUs);
    EXPECT_EQ(b.chip.readRegister(sx::kRegSyncWordMsb), 0x14);
    EXPECT_EQ(b.chip.cmd({sx::kGetPacketType, 0, 0})[2], sx::kPacketTypeLora);
    EXPECT_EQ(b.chip.readBuffer(0, 3), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(b.chip.readRegister(sx::kRegRxGain), sx::kRxGainPowerSaving);
    EXPECT_EQ(b.model.violationCount(), 0u);
}

TEST(Sx1262Model, RetainedRxGainSurvivesWarmSleep) {
    ModelBench b;
    b.chip.writeRegister(sx::kRegRxGain, sx::kRxGainBoosted);
    // The bytes after the address 0x029F are a count of 1 and the register to keep, so this gain
    // survives the sleep that reset it in the test above.
    b.chip.cmd({sx::kWriteRegister, 0x02, 0x9F, 0x01, 0x08, 0xAC});  // retention list: 0x08AC
    b.chip.cmd({sx::kSetSleep, 0x04});
    b.runFor(1000);
    b.chip.cmd({sx::kGetStatus, 0});
    EXPECT_EQ(b.chip.readRegister(sx::kRegRxGain), sx::kRxGainBoosted);
}

TEST(Sx1262Model, ColdSleepLosesConfigurationAndEarlyWakeIsAViolation) {
    ModelBench b;
    b.chip.configure(LoraSetup{});
    b.chip.cmd({sx::kSetSleep, 0x00});
    b.runFor(100);
    const uint8_t get_status[2] = {sx::kGetStatus, 0};
    uint8_t in[2];
    b.model.transfer(b.now, get_status, 2, in);
    EXPECT_EQ(b.model.violationCount(), 1u);  // NSS 100 us after SetSleep
    b.waitReady();
    // Back to GFSK, the power-on packet type, although the configuration had set LoRa: a cold
    // start forgets it.
    EXPECT_EQ(b.chip.cmd({sx::kGetPacketType, 0, 0})[2], sx::kPacketTypeGfsk);
}

TEST(Sx1262Model, ResetHoldsBusyForStartUpAndRestoresDefaults) {
    ModelBench b;
    b.chip.configure(LoraSetup{});
    const uint64_t t0 = b.now;
    b.model.reset(b.now);
    EXPECT_EQ(b.model.pin(2), 1);
    b.waitReady();
    EXPECT_EQ(b.now, t0 + sx::kBusyColdStartUs);
    EXPECT_EQ(b.chip.cmd({sx::kGetPacketType, 0, 0})[2], sx::kPacketTypeGfsk);
    EXPECT_EQ(b.chip.readRegister(sx::kRegSyncWordMsb), 0x14);
}

// A chip configured for LoRa with only RxDone routed to DIO1. The tests start reception
// themselves, and build their signals from the same setup so that they match the receiver.
class ReceiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setup.dio1_mask = sx::kIrqRxDone;
        b.chip.configure(setup);
    }
    LoraSetup setup;
    ModelBench b;
};

TEST_F(ReceiveTest, InterruptsAtPreambleHeaderAndEnd) {
    b.chip.receive();
    b.waitReady();
    const uint64_t start = b.now + 5000;
    const std::vector<uint8_t> payload{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
    b.model.signalStart(b.now, makeSignal(setup, 7, start, payload));
    const uint64_t sym = loraSymbolUs(setup.sf, setup.bw_code);
    b.runUntil(start + 16 * sym);
    EXPECT_EQ(b.chip.irq(), sx::kIrqPreambleDetected);
    // The header ends 113 quarter symbols after the start: 16 preamble symbols, 4.25 of sync word
    // and 8 of header. With 4096 us per symbol that is 115712 us; one microsecond earlier
    // HeaderValid must still be missing.
    b.runUntil(start + (16 * 4 + 17 + 32) * sym / 4 - 1);
    EXPECT_EQ(b.chip.irq(), sx::kIrqPreambleDetected);
    b.runUntil(start + (16 * 4 + 17 + 32) * sym / 4);
    EXPECT_EQ(b.chip.irq(), sx::kIrqPreambleDetected | sx::kIrqHeaderValid);
    // Preamble and header flags are latched but not routed, so the pin waits for RxDone.
    EXPECT_EQ(b.model.pin(1), 0);
    b.runUntil(start + 177152 + 100000);
    EXPECT_EQ(b.pinTime(1, 1), start + 177152);
    EXPECT_EQ(b.pins.rises(1), 1);
    EXPECT_EQ(b.chip.irq(), sx::kIrqPreambleDetected | sx::kIrqHeaderValid | sx::kIrqRxDone);
    const auto [len, ptr] = b.chip.rxBufferStatus();
    EXPECT_EQ(len, payload.size());
    EXPECT_EQ(ptr, 0);
    EXPECT_EQ(b.chip.readBuffer(ptr, len), payload);
    EXPECT_EQ(b.chip.packetStatus()[0], 160);             // -80 dBm
    EXPECT_EQ(b.chip.packetStatus()[1], 32);              // +8 dB
    EXPECT_EQ(ChipCommands::modeOf(b.chip.status()), 5);  // continuous RX stays in RX
    EXPECT_EQ(b.model.violationCount(), 0u);
}

TEST_F(ReceiveTest, ContinuousRxWritesTheNextPacketAfterThePrevious) {
    b.chip.receive();
    b.waitReady();
    b.model.signalStart(b.now, makeSignal(setup, 1, b.now + 1000, {1, 2, 3, 4}));
    b.runFor(400000);
    b.model.signalStart(b.now, makeSignal(setup, 2, b.now + 1000, {5, 6}));
    b.runFor(400000);
    const auto [len, ptr] = b.chip.rxBufferStatus();
    EXPECT_EQ(len, 2);
    // The first packet took buffer bytes 0 to 3. Continuous reception does not go back to the base
    // address, so the second starts at 4; a host must read the pointer instead of assuming 0.
    EXPECT_EQ(ptr, 4);
    EXPECT_EQ(b.chip.readBuffer(ptr, len), (std::vector<uint8_t>{5, 6}));
}

TEST_F(ReceiveTest, SpoiltFramesEndAsTheChipReportsThem) {
    const struct {
        const char *name;
        Spoil spoil;
        uint16_t irq;
    } cases[] = {
        {"payload", Spoil::kPayload,
         sx::kIrqPreambleDetected | sx::kIrqHeaderValid | sx::kIrqRxDone | sx::kIrqCrcErr},
        {"header", Spoil::kHeader, sx::kIrqPreambleDetected | sx::kIrqHeaderErr},
        {"silent", Spoil::kSilent, 0},
    };
    for (const auto &c : cases) {
        b.chip.clearIrq(0xFFFF);
        b.chip.receive();
        b.waitReady();
        const uint64_t id = 100 + uint64_t(c.spoil);
        b.model.signalStart(b.now, makeSignal(setup, id, b.now + 1000, {1, 2, 3}));
        // The damage is announced 1 ms into the frame, long before its preamble ends at about 65
        // ms. A silent loss at that point means the chip does not lock, so not even
        // PreambleDetected appears; payload damage still ends in RxDone, with CrcErr beside it.
        b.runFor(2000);
        b.model.signalSpoiled(b.now, id, c.spoil);
        b.runFor(400000);
        EXPECT_EQ(b.chip.irq(), c.irq) << c.name;
    }
}

TEST_F(ReceiveTest, SingleRxTimesOutAndFallsBack) {
    b.chip.receive(64 * 50);  // 50 ms
    b.waitReady();
    const uint64_t start = b.now;
    b.runFor(100000);
    EXPECT_EQ(b.chip.irq(), sx::kIrqTimeout);
    EXPECT_EQ(b.model.violationCount(), 0u);
    // Single reception ends with the timeout and leaves RX by itself, unlike the continuous mode
    // in the tests above.
    EXPECT_TRUE(b.model.atRest());
    (void)start;
}

TEST_F(ReceiveTest, SingleRxReceivesOneFrameThenFallsBack) {
    // A timeout of 0 means single reception without a time limit: the chip waits for one frame and
    // then leaves RX, where continuous mode would stay.
    b.chip.receive(0);
    b.waitReady();
    b.model.signalStart(b.now, makeSignal(setup, 1, b.now + 1000, {1, 2}));
    b.runFor(400000);
    EXPECT_TRUE(b.chip.irq() & sx::kIrqRxDone);
    EXPECT_TRUE(b.model.atRest());
}

TEST_F(ReceiveTest, AReceiverThatMissedThePreambleHearsNothing) {
    const uint64_t start = b.now;
    b.model.signalStart(b.now, makeSignal(setup, 1, start, {1, 2, 3}));
    const uint64_t sym = loraSymbolUs(setup.sf, setup.bw_code);
    // Of 16 preamble symbols only 4 are left when the receiver is armed, too few to lock. The
    // frame then passes without a single flag, not even PreambleDetected.
    b.runUntil(start + 12 * sym);  // later than the last five preamble symbols
    b.chip.receive();
    b.runFor(400000);
    EXPECT_EQ(b.chip.irq(), 0);
}

TEST_F(ReceiveTest, AnUndecodableSignalShowsOnlyAsRssi) {
    b.chip.receive();
    b.waitReady();
    EXPECT_EQ(b.chip.rssiInst(), 240);  // noise floor at 62.5 kHz: -120 dBm
    Signal s = makeSignal(setup, 1, b.now, {1, 2, 3});
    // Stands for power on the channel that the chip cannot demodulate. It moves the raw RSSI from
    // 240 to 160 while on air, and raises no flag.
    s.decodable = false;
    b.model.signalStart(b.now, s);
    b.runFor(10000);
    EXPECT_EQ(b.chip.rssiInst(), 160);  // -80 dBm on air
    b.runFor(400000);
    EXPECT_EQ(b.chip.irq(), 0);
    EXPECT_EQ(b.chip.rssiInst(), 240);
}

TEST_F(ReceiveTest, ImplicitHeaderTimeoutStaysArmedUntilTheHostStopsIt) {
    setup.implicit_header = true;
    setup.payload_len = 3;
    setup.dio1_mask = sx::kIrqRxDone | sx::kIrqTimeout;
    b.chip.configure(setup);
    // The first round leaves the receive timer running after RxDone, the second stops it by hand.
    // With an implicit header no HeaderValid appears, and the 1 s timeout still fires after the
    // frame has been received unless the two registers are written.
    for (bool workaround : {false, true}) {
        b.chip.clearIrq(0xFFFF);
        b.chip.packetParams(3);
        b.chip.setRx(64 * 1000);  // 1 s
        b.waitReady();
        b.model.signalStart(b.now, makeSignal(setup, workaround ? 2 : 1, b.now + 1000, {1, 2, 3}));
        b.runFor(300000);
        EXPECT_EQ(b.chip.irq(), sx::kIrqPreambleDetected | sx::kIrqRxDone) << workaround;
        if (workaround) {
            b.chip.writeRegister(sx::kRegRtcControl, 0x00);
            // Read, or, write: only bit 1 is set and the other bits keep their values.
            b.chip.writeRegister(sx::kRegEventClear,
                                 uint8_t(b.chip.readRegister(sx::kRegEventClear) | 0x02));
        }
        // 300 ms have passed since the wait began, so one more second reaches past the end of the
        // 1 s timeout.
        b.runFor(1000000);
        EXPECT_EQ((b.chip.irq() & sx::kIrqTimeout) != 0, !workaround) << workaround;
    }
}

TEST_F(ReceiveTest, CadDetectsASignalOfTheSameSpreadingFactor) {
    // The quiet round comes first: the frame of the second round is still on air when its 60 ms
    // are over and could be detected by a later scan.
    for (bool on_air : {false, true}) {
        b.chip.clearIrq(0xFFFF);
        if (on_air) b.model.signalStart(b.now, makeSignal(setup, 9, b.now, {1, 2, 3, 4, 5, 6}));
        b.chip.cmd({sx::kSetCadParams, 0x03, 0x18, 0x0A, 0x00, 0, 0, 0});
        b.chip.cmd({sx::kSetCad});
        b.runFor(60000);
        const uint16_t expect = sx::kIrqCadDone | (on_air ? sx::kIrqCadDetected : 0);
        EXPECT_EQ(b.chip.irq(), expect) << on_air;
        EXPECT_TRUE(b.model.atRest());
    }
}

TEST_F(ReceiveTest, RandomRegistersChangeOnlyWhileReceiving) {
    // Four registers from 0x0819 on, read in one transfer through address auto-increment; data
    // starts at index 4, after opcode, address and status. The first byte is the lowest.
    auto random32 = [&] {
        const std::vector<uint8_t> in = b.chip.cmd({sx::kReadRegister, 0x08, 0x19, 0, 0, 0, 0, 0});
        return uint32_t(in[4]) | uint32_t(in[5]) << 8 | uint32_t(in[6]) << 16 |
               uint32_t(in[7]) << 24;
    };
    b.chip.receive();
    b.waitReady();
    const uint32_t a = random32();
    const uint32_t c = random32();
    EXPECT_NE(a, c);
    b.chip.standby();
    // In standby the generator stands still, so two reads give the same value; a host that wants
    // fresh random numbers has to be receiving.
    EXPECT_EQ(random32(), random32());
}

TEST_F(ReceiveTest, ReportsRadioStateToTheMedium) {
    b.chip.receive();
    b.waitReady();
    ASSERT_FALSE(b.port.reports.empty());
    const RadioReport &r = b.port.reports.back();
    EXPECT_EQ(r.mode, AirMode::kRx);
    EXPECT_EQ(r.cfg.sf, setup.sf);
    EXPECT_EQ(r.cfg.freq_hz, setup.freq_hz);
    EXPECT_EQ(r.cfg.sync_word, 0x1424);
    EXPECT_EQ(r.tx_power_dbm, 22);
}

TEST_F(ReceiveTest, RxDutyCycleCatchesAPreambleAndLeavesTheCycle) {
    b.chip.cmd({sx::kSetRxDutyCycle, 0x00, 0x02, 0x80, 0x00, 0x0A, 0x00});  // 10 ms RX, 40 ms sleep
    b.waitReady();
    EXPECT_EQ(ChipCommands::modeOf(b.chip.status()), 5);
    // One cycle lasts about 50 ms. 23 ms in, the chip sleeps, and it wakes again at about 50 ms;
    // the preamble runs from 23 to about 88 ms and is still on air in that window. A preamble
    // shorter than the sleep time could be missed.
    b.runFor(23000);  // inside a sleep phase; the 65 ms preamble spans the next RX window
    b.model.signalStart(b.now, makeSignal(setup, 3, b.now, {4, 5, 6}));
    b.runFor(400000);
    EXPECT_TRUE(b.chip.irq() & sx::kIrqRxDone);
    EXPECT_TRUE(b.model.atRest());
    EXPECT_EQ(b.model.violationCount(), 0u);
}

TEST_F(ReceiveTest, RxDoneWaitsForTheMediumsVerdict) {
    const struct {
        const char *name;
        std::optional<Spoil> verdict;  // none: the verdict never comes
        uint64_t verdict_after_end_us;
        uint16_t irq;
        // The verdict is read only when the chip's timer thread wakes after the end of the
        // wait (the thread was held up); it had arrived in time.
        bool read_late = false;
    } cases[] = {
        {"intact", Spoil::kNone, 700,
         sx::kIrqPreambleDetected | sx::kIrqHeaderValid | sx::kIrqRxDone},
        {"damaged", Spoil::kPayload, 900,
         sx::kIrqPreambleDetected | sx::kIrqHeaderValid | sx::kIrqRxDone | sx::kIrqCrcErr},
        {"lost", Spoil::kSilent, 500, sx::kIrqPreambleDetected | sx::kIrqHeaderValid},
        {"never decided", std::nullopt, 0, sx::kIrqPreambleDetected | sx::kIrqHeaderValid},
        {"intact, read with the end of the wait", Spoil::kNone, 150000,
         sx::kIrqPreambleDetected | sx::kIrqHeaderValid | sx::kIrqRxDone, true},
    };
    uint64_t id = 40;
    for (const auto &c : cases) {
        b.chip.clearIrq(0xFFFF);
        b.chip.receive();
        b.waitReady();
        Signal sig = makeSignal(setup, ++id, b.now + 1000, {1, 2, 3, 4});
        // Marks the frame as one whose fate the medium decides after its end, so the model may not
        // raise RxDone at the end of the airtime by itself.
        sig.verdict_follows = true;
        const uint64_t end = sig.end_us;
        b.model.signalStart(b.now, sig);
        b.runUntil(end + 100);
        EXPECT_EQ(b.chip.irq() & sx::kIrqRxDone, 0) << c.name << ": RxDone before the verdict";
        if (c.verdict) {
            if (c.read_late) {
                // Moving the clock by hand runs none of the chip's timers in between, unlike
                // runUntil. The model thus sees the verdict and the end of its own wait at the
                // same time, and the verdict has to win.
                b.now = end + c.verdict_after_end_us;
            } else {
                b.runUntil(end + c.verdict_after_end_us);
            }
            b.model.signalVerdict(b.now, id, *c.verdict, -3.25);
        }
        b.runFor(200000);
        EXPECT_EQ(b.chip.irq(), c.irq) << c.name;
        if (c.verdict == Spoil::kNone && !c.read_late) {
            // A verdict read in time dates RxDone to the moment it came, not to the end of the
            // airtime.
            EXPECT_EQ(b.model.lastRxDoneUs(), end + c.verdict_after_end_us) << c.name;
            // The SNR in the verdict replaces the 8 dB of the announcement: -3.25 * 4 = -13, sent
            // as the two's complement byte 243.
            EXPECT_EQ(b.chip.packetStatus()[1], uint8_t(int8_t(-13))) << c.name;  // -3.25 dB
        }
    }
    bool warned = false;
    // The case without a verdict has to leave a warning; it is no violation, since the host did
    // nothing wrong.
    for (const std::string &w : b.model.warnings())
        warned |= w.find("no verdict") != std::string::npos;
    EXPECT_TRUE(warned);
    EXPECT_EQ(b.model.violationCount(), 0u);
}

TEST_F(ReceiveTest, LosingTheLockFreesTheReceiverForTheNextPreamble) {
    b.chip.receive();
    b.waitReady();
    const uint64_t sym = loraSymbolUs(setup.sf, setup.bw_code);
    Signal first = makeSignal(setup, 1, b.now + 1000, {1, 1, 1});
    first.verdict_follows = true;
    // The second frame starts 14 symbols into the first. When the lock is lost, just after symbol
    // 16, its preamble still has 14 symbols to run, enough for the receiver to lock again.
    Signal second = makeSignal(setup, 2, first.start_us + 14 * sym, {2, 2, 2, 2});
    second.verdict_follows = true;
    b.model.signalStart(b.now, first);
    b.runUntil(first.start_us + 16 * sym + 10);  // locked on the first
    EXPECT_EQ(b.chip.irq(), sx::kIrqPreambleDetected);
    b.model.signalStart(b.now, second);
    b.model.signalSpoiled(b.now, 1, Spoil::kSilent);  // the second, stronger, took the lock
    b.runUntil(second.end_us + 10);
    b.model.signalVerdict(b.now, 2, Spoil::kNone, 8.0);
    b.runFor(1000);
    EXPECT_TRUE(b.chip.irq() & sx::kIrqRxDone);
    const auto [len, ptr] = b.chip.rxBufferStatus();
    EXPECT_EQ(b.chip.readBuffer(ptr, len), (std::vector<uint8_t>{2, 2, 2, 2}));
}

TEST_F(ReceiveTest, RssiAndCadSeeOnlyTheTunedChannel) {
    // With a 62.5 kHz channel, 10 kHz off still counts as the same channel for both; 40 kHz off
    // overlaps the band, so its power shows in the RSSI but CAD does not find it; 200 kHz off is
    // not seen at all.
    const struct {
        const char *name;
        int32_t offset_hz;
        uint8_t rssi_raw;  // -RSSI/2
        bool cad;
    } cases[] = {
        {"on the channel", 0, 160, true},
        {"small carrier offset", 10000, 160, true},
        {"overlapping band", 40000, 160, false},
        {"next channel", 200000, 240, false},
    };
    uint64_t id = 70;
    for (const auto &c : cases) {
        b.chip.clearIrq(0xFFFF);
        b.chip.receive();
        b.waitReady();
        // 40 bytes keep the signal on air for about 341 ms, well past the RSSI read and the CAD
        // scan; the 400 ms at the end of the loop let it finish before the next case.
        Signal sig = makeSignal(setup, ++id, b.now, std::vector<uint8_t>(40, 7));
        sig.cfg.freq_hz = uint32_t(int64_t(setup.freq_hz) + c.offset_hz);
        sig.decodable = false;
        b.model.signalStart(b.now, sig);
        b.runFor(5000);
        EXPECT_EQ(b.chip.rssiInst(), c.rssi_raw) << c.name;
        b.chip.cmd({sx::kSetCadParams, 0x03, 0x18, 0x0A, 0x00, 0, 0, 0});
        b.chip.cmd({sx::kSetCad});
        b.runFor(60000);
        EXPECT_EQ((b.chip.irq() & sx::kIrqCadDetected) != 0, c.cad) << c.name;
        b.runFor(400000);
    }
}

// SetTx is sent with frequency, PA, TX power and the TX clamp register never written. The model
// lets it pass and names each omission in its warnings, which are kept apart from the violations.
TEST(Sx1262Model, MissingDatasheetWorkaroundsAreNotedAsWarnings) {
    ModelBench b;
    b.chip.cmd({sx::kSetPacketType, sx::kPacketTypeLora});
    b.chip.cmd({sx::kSetModulationParams, 7, 0x04, 1, 0});
    b.chip.cmd({sx::kSetTx, 0, 0, 0});
    std::string all;
    for (const std::string &w : b.model.warnings()) all += w + "\n";
    for (const char *expected : {"SetRfFrequency", "SetPaConfig", "SetTxParams", "TX clamp"}) {
        EXPECT_NE(all.find(expected), std::string::npos) << expected << " in\n" << all;
    }
    EXPECT_EQ(b.model.violationCount(), 0u);  // a real chip would send anyway
}

}  // namespace

// Every decodable frame the medium announces ends in exactly one counted fate, so that a run
// can say why each frame it did not get was lost.
TEST(Sx1262ModelCounters, EveryAnnouncedFrameHasOneFate) {
    using Scenario = void (*)(ModelBench &, const LoraSetup &);
    // A null member pointer marks the case in which nothing is announced and no fate is counted.
    const uint64_t ChipCounters::*none = nullptr;
    const struct {
        const char *name;
        Scenario run;
        const uint64_t ChipCounters::*fate;
        bool locked;
    } cases[] = {
        {"received",
         [](ModelBench &b, const LoraSetup &s) {
             b.chip.receive();
             b.waitReady();
             b.model.signalStart(b.now, makeSignal(s, 1, b.now + 1000, {1, 2, 3}));
         },
         &ChipCounters::rx_done, true},
        {"damaged payload",
         [](ModelBench &b, const LoraSetup &s) {
             b.chip.receive();
             b.waitReady();
             b.model.signalStart(b.now, makeSignal(s, 1, b.now + 1000, {1, 2, 3}));
             // The header ends 116.7 ms after the announcement (1 ms lead and 115.7 ms of
             // preamble, sync word and header) and the frame at about 158 ms, so 120 ms lands in
             // the payload.
             b.runFor(120000);  // header done, payload on air
             b.model.signalSpoiled(b.now, 1, Spoil::kPayload);
         },
         &ChipCounters::rx_done_crc, true},
        {"damaged header",
         [](ModelBench &b, const LoraSetup &s) {
             b.chip.receive();
             b.waitReady();
             Signal sig = makeSignal(s, 1, b.now + 1000, {1, 2, 3});
             sig.spoil = Spoil::kHeader;
             b.model.signalStart(b.now, sig);
         },
         &ChipCounters::header_errors, true},
        {"lost after the lock",
         [](ModelBench &b, const LoraSetup &s) {
             b.chip.receive();
             b.waitReady();
             b.model.signalStart(b.now, makeSignal(s, 1, b.now + 1000, {1, 2, 3}));
             b.runFor(120000);  // header done, payload on air
             b.model.signalSpoiled(b.now, 1, Spoil::kSilent);
         },
         &ChipCounters::dropped_silent, true},
        {"host left receive",
         [](ModelBench &b, const LoraSetup &s) {
             b.chip.receive();
             b.waitReady();
             b.model.signalStart(b.now, makeSignal(s, 1, b.now + 1000, {1, 2, 3}));
             b.runFor(120000);  // header done, payload on air
             b.chip.standby();
         },
         &ChipCounters::dropped_by_host, true},
        {"not receiving",
         [](ModelBench &b, const LoraSetup &s) {
             b.model.signalStart(b.now, makeSignal(s, 1, b.now + 1000, {1, 2, 3}));
         },
         &ChipCounters::lock_refused_not_rx, false},
        {"receive armed too late",
         [](ModelBench &b, const LoraSetup &s) {
             const uint64_t start = b.now;
             b.model.signalStart(b.now, makeSignal(s, 1, start, {1, 2, 3}));
             b.runUntil(start + 12 * loraSymbolUs(s.sf, s.bw_code));
             b.chip.receive();
         },
         &ChipCounters::lock_refused_late, false},
        {"spoiled before its preamble ended",
         [](ModelBench &b, const LoraSetup &s) {
             b.chip.receive();
             b.waitReady();
             Signal sig = makeSignal(s, 1, b.now + 1000, {1, 2, 3});
             // A silent loss known before the preamble is over prevents the lock itself, so this
             // counts as refused; the same loss after the lock, above, counts as dropped.
             sig.spoil = Spoil::kSilent;
             b.model.signalStart(b.now, sig);
         },
         &ChipCounters::lock_refused_spoiled, false},
        {"never decided", [](ModelBench &, const LoraSetup &) {}, none, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ModelBench b;
        LoraSetup s;
        s.dio1_mask = sx::kIrqRxDone;
        b.chip.configure(s);
        c.run(b, s);
        b.runFor(400000);
        const ChipCounters &k = b.model.counters();
        EXPECT_EQ(k.announced, c.fate == none ? 0u : 1u);
        if (c.fate != none) {
            EXPECT_EQ(k.*(c.fate), 1u);
        }
        EXPECT_EQ(k.locks, c.locked ? 1u : 0u);
        // Two sums must hold in each case. Each decodable frame is either locked on or refused for
        // one reason, and each lock ends in one of seven ways. A new way to lose a frame needs a
        // counter in one of these sums.
        const uint64_t refused = k.lock_refused_spoiled + k.lock_refused_not_rx +
                                 k.lock_refused_busy + k.lock_refused_late + k.lock_refused_other;
        EXPECT_EQ(k.locks + refused, k.announced_decodable);
        EXPECT_EQ(k.rx_done + k.rx_done_crc + k.header_errors + k.dropped_silent +
                      k.dropped_verdict_late + k.dropped_by_host + k.dropped_vanished,
                  k.locks);
    }
}

TEST(Sx1262ModelCounters, AFrameOnAirWhileTheReceiverIsBusyIsCountedAsSuch) {
    ModelBench b;
    LoraSetup s;
    s.dio1_mask = sx::kIrqRxDone;
    b.chip.configure(s);
    b.chip.receive();
    b.waitReady();
    b.model.signalStart(b.now, makeSignal(s, 1, b.now + 1000, std::vector<uint8_t>(60, 1)));
    // The 60-byte frame lasts about 443 ms, so at 150 ms the receiver is locked in its payload and
    // stays so past the second frame's preamble.
    b.runFor(150000);
    b.model.signalStart(b.now, makeSignal(s, 2, b.now + 1000, {1, 2}));
    b.runFor(800000);
    EXPECT_EQ(b.model.counters().rx_done, 1u);
    EXPECT_EQ(b.model.counters().lock_refused_busy, 1u);
}

// The way back to receive after a transmission: from TxDone to the host's SetRx, and to the
// receiver being armed (BUSY fell), with the oscillator kept running or started again.
TEST(Sx1262ModelCounters, TurnaroundFromTxDoneToReceiveArmed) {
    const struct {
        const char *name;
        uint8_t fallback;
        // From STDBY_XOSC the switch to RX takes 62 us, which gives 362 us in all. From STDBY_RC
        // it takes 83 us plus 5000 us for the oscillator to start, in all 5383 us.
        uint64_t armed_us;  // after TxDone, with the host's SetRx 300 us after it
    } cases[] = {
        {"oscillator kept on", 0x30, 300 + 62},
        {"oscillator restarted", 0x20, 300 + 83 + 5000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ModelBench b;
        LoraSetup s;
        s.dio1_mask = sx::kIrqTxDone | sx::kIrqRxDone;
        b.chip.configure(s);
        b.chip.cmd({sx::kSetDio3AsTcxoCtrl, 0x02, 0x00, 0x01, 0x40});  // 5 ms start-up
        b.waitReady();
        b.chip.cmd({sx::kSetRxTxFallbackMode, c.fallback});
        b.waitReady();
        b.chip.transmit({1, 2, 3});
        b.waitReady();
        ASSERT_EQ(b.port.frames.size(), 1u);
        const uint64_t tx_done = b.port.frames[0].start_us + b.port.frames[0].airtime_us;
        b.runUntil(tx_done);
        ASSERT_EQ(b.pinTime(1, 1), tx_done);
        // The clock is set by hand to stand for the host's 300 us of reaction time.
        b.now = tx_done + 300;
        b.chip.setRx(sx::kRxContinuous);
        b.waitReady();
        const ChipCounters &k = b.model.counters();
        EXPECT_EQ(k.tx_done, 1u);
        EXPECT_EQ(k.turnarounds, 1u);
        EXPECT_EQ(k.host_rearm_sum_us, 300u);
        EXPECT_EQ(k.turnaround_sum_us, c.armed_us);
        EXPECT_EQ(b.now, tx_done + c.armed_us);
    }
}

// The notice of a cut can come after the cut frame's header time: the chip then learns late
// that the header it took for valid was cut, ends that reception with HeaderErr, and is free
// for the next frame instead of waiting for the cut frame's announced end.
TEST_F(ReceiveTest, ALateNoticeOfACutInTheHeaderFreesTheReceiver) {
    b.chip.receive();
    b.waitReady();
    const uint64_t sym = loraSymbolUs(setup.sf, setup.bw_code);
    const uint64_t start = b.now + 1000;
    Signal cut = makeSignal(setup, 1, start, std::vector<uint8_t>(40, 7));
    cut.verdict_follows = true;
    b.model.signalStart(b.now, cut);
    const uint64_t header_end = start + (16 * 4 + 17 + 32) * sym / 4;
    // Two symbols past the header the chip has already reported HeaderValid; it is told only now
    // that the cut came one symbol before the header's end.
    b.runUntil(header_end + 2 * sym);
    ASSERT_NE(b.chip.irq() & sx::kIrqHeaderValid, 0);
    b.model.signalCut(b.now, 1, header_end - sym, Spoil::kHeader);
    EXPECT_NE(b.chip.irq() & sx::kIrqHeaderErr, 0);
    // The next preamble ends about 47 symbols after the cut frame's start, well before that
    // frame's announced end at 83.25 symbols. If the receiver still held on to it, this frame
    // would be refused as busy.
    const uint64_t next = b.now + sym;
    b.model.signalStart(b.now, makeSignal(setup, 2, next, {1, 2, 3}));
    b.runFor(400000);
    EXPECT_NE(b.chip.irq() & sx::kIrqRxDone, 0);
    EXPECT_EQ(b.model.counters().header_errors, 1u);
    EXPECT_EQ(b.model.counters().rx_done, 1u);
    EXPECT_EQ(b.model.counters().lock_refused_busy, 0u);
}
