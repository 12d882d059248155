// Our SX1262 driver against the chip model: start-up, configuration, TX and RX, channel scan,
// random numbers, gain reset and sleep. Every case ends with the model having seen no command
// a real chip would reject, and the radio back at rest.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <RadioLib.h>

#include "CustomSX1262.h"
#include "ModelBench.h"
#include "SX126xResetAGC.h"

namespace {

using bench::Bench;
using bench::Chip;
using Node = bench::Radio<CustomSX1262>;

// Start of the chip's list of registers kept through warm sleep: a count byte, then two address
// bytes per entry, high byte first.
constexpr uint16_t REG_RETENTION = 0x029F;

// Both checks are non-fatal, so a test that calls this for two chips reports the problems of both.
void expectClean(const Chip &chip) {
    EXPECT_EQ(chip.model->violationCount(), 0u) << chip.violations();
    for (const std::string &w : chip.model->warnings()) ADD_FAILURE() << "warning: " << w;
}

// Runs virtual time in small steps until the chip's DIO1 is high, at most max_ms.
bool runUntilDio1(Bench &b, const Chip &chip, uint64_t max_ms) {
    // Ten steps of 100 us make one millisecond, so max_ms = 10 gives at most 100 steps. The
    // model's pin is read directly rather than through the HAL, so waiting here dispatches no
    // interrupt handler.
    for (uint64_t t = 0; t < max_ms * 10; t++) {
        if (chip.model->dio1()) return true;
        b.elapse(100);
    }
    // The last step may have raised the pin after the loop's final look.
    return chip.model->dio1();
}

// Returns what std_init printed and hands its result back through ok, so a case can check both the
// outcome and the silence.
std::string captureInit(Node &node, bool &ok) {
    testing::internal::CaptureStdout();
    ok = node.driver.std_init();
    // Pushes text still sitting in the stdio buffer into the capture before it is collected.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(DriverOnModel, StartUpConfiguresTheChip) {
    Bench b;
    Chip &chip = b.add();
    Node node(chip);
    bool ok;
    EXPECT_EQ(captureInit(node, ok), "");
    ASSERT_TRUE(ok);
    expectClean(chip);
    EXPECT_TRUE(chip.model->atRest());
    // The message is evaluated when the check fails, which means the list has an entry for front()
    // to return.
    EXPECT_TRUE(chip.model->warnings().empty()) << chip.model->warnings().front();

    kivra::RadioReport r = chip.model->currentReport();
    // The synthesizer moves in steps of 32 MHz / 2^25, about 0.95 Hz, so the programmed frequency
    // can't be expected to hit the wanted one exactly.
    EXPECT_NEAR(double(r.cfg.freq_hz), 869618000.0, 2.0);
    EXPECT_EQ(r.cfg.sf, 8);
    EXPECT_EQ(r.cfg.bw_code, sx126x::LORA_BW_62_5);
    // The chip's code for 4/5; the codes run from 1 for 4/5 to 4 for 4/8.
    EXPECT_EQ(r.cfg.cr, 1);
    // A symbol lasts 2^8 / 62500 Hz = 4.096 ms, well below the roughly 16 ms at which low data
    // rate optimisation becomes necessary.
    EXPECT_FALSE(r.cfg.ldro);
    EXPECT_EQ(r.cfg.preamble_symbols, 16);
    // The one-byte word is spread over two registers, each nibble followed by a 4: 0x12 becomes
    // 0x14 and 0x24.
    EXPECT_EQ(r.cfg.sync_word, 0x1424) << "private sync word 0x12";
    EXPECT_TRUE(r.cfg.crc_on);
    EXPECT_FALSE(r.cfg.implicit_header);
    EXPECT_EQ(r.tx_power_dbm, 22);

    // The current limit counts in steps of 2.5 mA, so 0x38 = 56 gives 140 mA. The clamp value has
    // bits 1 to 4 (0x1E) set. The last three rows form one retention list: one entry, address
    // 0x08AC, the RX gain register.
    struct Reg {
        uint16_t address;
        uint8_t want;
        const char *what;
    } regs[] = {
        {sx126x::REG_OCP, 0x38, "current limit 140 mA"},
        {sx126x::REG_RX_GAIN, 0x96, "boosted gain"},
        {sx126x::REG_TX_CLAMP_CONFIG, 0xDE, "TX clamp workaround"},
        {REG_RETENTION, 0x01, "one retained register"},
        {REG_RETENTION + 1, 0x08, "RX gain retained (high byte)"},
        {REG_RETENTION + 2, 0xAC, "RX gain retained (low byte)"},
    };
    for (const Reg &reg : regs) {
        EXPECT_EQ(chip.model->peekRegister(reg.address), reg.want) << reg.what;
    }
    // Bit 2 has to be set for reception with standard, non-inverted IQ.
    EXPECT_TRUE(chip.model->peekRegister(sx126x::REG_IQ_POLARITY) & 0x04);
    // Bit 2 is cleared for LoRa at 500 kHz and set for other bandwidths, such as the 62.5 kHz used
    // here.
    EXPECT_TRUE(chip.model->peekRegister(sx126x::REG_TX_MODULATION) & 0x04);
    EXPECT_TRUE(node.driver.getRxBoostedGainMode());
}

TEST(DriverOnModel, ACrystalBoardStartsOnTheRetryWithoutMessage) {
    Bench b;
    kivra::Sx1262Model::Options crystal;
    // The first attempt can't succeed without a TCXO, so std_init has to recover by itself and
    // must not report that attempt as a failure.
    crystal.has_tcxo = false;
    Chip &chip = b.add(crystal);
    Node node(chip);
    bool ok;
    EXPECT_EQ(captureInit(node, ok), "");
    EXPECT_TRUE(ok);
    // The HAL counts rising edges of the reset pin: one for the first attempt and one for the
    // retry. A count of 1 would mean the retry ran on the state the failed attempt left behind.
    EXPECT_EQ(node.hal.resets, 2) << "the retry starts from a fresh reset";
    expectClean(chip);
    EXPECT_TRUE(chip.model->atRest());
}

// A bus with nothing on it: every byte clocked back is zero.
class EmptyBusHal : public bench::ModelHal {
  public:
    using ModelHal::ModelHal;
    // Bypasses the model completely, so the transfer counters and the virtual clock don't move
    // here either.
    void spiTransfer(uint8_t *, size_t len, uint8_t *in) override { std::memset(in, 0, len); }
    // BUSY reads low, so the driver gets past its busy wait and fails on the meaningless answers
    // instead of on a timeout.
    uint32_t digitalRead(uint32_t) override { return 0; }
};

TEST(DriverOnModel, NoChipPrintsTheFailure) {
    Bench b;
    Chip &chip = b.add();
    EmptyBusHal hal(chip);
    Module module(&hal, bench::PIN_NSS, bench::PIN_DIO1, bench::PIN_RESET, bench::PIN_BUSY);
    CustomSX1262 radio(&module);
    testing::internal::CaptureStdout();
    bool ok = radio.std_init();
    std::fflush(stdout);
    EXPECT_FALSE(ok);
    // -2 is RadioLib's code for a chip that was not found. The whole output is compared, so an
    // additional message from a retry would fail the case.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: radio init failed: -2\r\n");
}

// BUSY that never falls.
class StuckBusyHal : public bench::ModelHal {
  public:
    using ModelHal::ModelHal;
    // Other pins still go to the model, which keeps the DIO1 dispatch working.
    uint32_t digitalRead(uint32_t pin) override {
        return pin == bench::PIN_BUSY ? 1 : ModelHal::digitalRead(pin);
    }
};

TEST(DriverOnModel, TheBusyWaitIsBoundedAndNothingIsSentWhileBusy) {
    Bench b;
    Chip &chip = b.add();
    StuckBusyHal hal(chip);
    Module module(&hal, bench::PIN_NSS, bench::PIN_DIO1, bench::PIN_RESET, bench::PIN_BUSY);
    const uint8_t standby = sx126x::STANDBY_RC;
    // Reading the pin or the clock doesn't advance virtual time; delays and yields do. The
    // driver's wait loop must therefore call one of them, or this test would never return.
    uint64_t t0 = b.now_us;
    EXPECT_EQ(module.SPIwriteStream(sx126x::OP_SET_STANDBY, &standby, 1),
              RADIOLIB_ERR_SPI_CMD_TIMEOUT);
    // The wait comes before the transfer, so a timeout means that not a single byte reached the
    // chip.
    EXPECT_EQ(hal.transfers, 0);
    EXPECT_GE(b.now_us - t0, sx126x::BUSY_TIMEOUT_MS * 1000);
    // The upper bound catches a wait that is run twice for one command.
    EXPECT_LT(b.now_us - t0, 2 * sx126x::BUSY_TIMEOUT_MS * 1000);
}

TEST(DriverOnModel, CommandErrorsBecomeDriverCodes) {
    Bench b;
    Chip &chip = b.add();
    Node node(chip);
    // The module is used without std_init here, so the reset is what brings the chip to a defined
    // state.
    ASSERT_EQ(node.module.hardReset(), RADIOLIB_ERR_NONE);
    const uint8_t none = 0;
    EXPECT_EQ(node.module.SPIwriteStream(0x55, &none, 1), RADIOLIB_ERR_SPI_CMD_INVALID)
        << "unknown opcode";
    const uint8_t stdby = sx126x::STANDBY_RC;
    EXPECT_EQ(node.module.SPIwriteStream(sx126x::OP_SET_STANDBY, &stdby, 1), RADIOLIB_ERR_NONE);
    // SetStandby knows 0 (RC) and 1 (crystal). The opcode is valid and the argument is not, which
    // must give a different code from the unknown opcode above.
    const uint8_t bad_mode = 7;
    EXPECT_EQ(node.module.SPIwriteStream(sx126x::OP_SET_STANDBY, &bad_mode, 1),
              RADIOLIB_ERR_SPI_CMD_FAILED)
        << "a command the chip cannot carry out";
    // Replaces expectClean, which would fail on the two violations provoked on purpose. The valid
    // command between them must not add a third.
    EXPECT_EQ(chip.model->violationCount(), 2u) << "the model saw exactly the two bad commands";
}

TEST(DriverOnModel, RefusedParametersLeaveTheChipAlone) {
    Bench b;
    Chip &chip = b.add();
    Node node(chip);
    ASSERT_TRUE(node.driver.std_init());
    kivra::RadioReport before = chip.model->currentReport();
    // Both snapshots must be taken before the table below, because its initialisers are what call
    // the driver; the loop after it just compares stored results.
    int transfers = node.hal.transfers;
    // Most values lie one step outside the accepted range: SF runs from 5 to 12, power from -9 to
    // 22 dBm, current up to 140 mA and a frame up to 255 bytes. Long interleaving has no 4/7 rate.
    // The null frame pointer also requires the length to be checked before the data is touched.
    struct Case {
        const char *what;
        int16_t got, want;
    } cases[] = {
        {"frequency 100 MHz", node.driver.setFrequency(100.0f), RADIOLIB_ERR_INVALID_FREQUENCY},
        {"bandwidth 100 kHz", node.driver.setBandwidth(100.0f), RADIOLIB_ERR_INVALID_BANDWIDTH},
        {"SF4", node.driver.setSpreadingFactor(4), RADIOLIB_ERR_INVALID_SPREADING_FACTOR},
        {"SF13", node.driver.setSpreadingFactor(13), RADIOLIB_ERR_INVALID_SPREADING_FACTOR},
        {"CR 4/9", node.driver.setCodingRate(9), RADIOLIB_ERR_INVALID_CODING_RATE},
        {"CR 4/7 long interleaver", node.driver.setCodingRate(7, true),
         RADIOLIB_ERR_INVALID_CODING_RATE},
        {"+23 dBm", node.driver.setOutputPower(23), RADIOLIB_ERR_INVALID_OUTPUT_POWER},
        {"-10 dBm", node.driver.setOutputPower(-10), RADIOLIB_ERR_INVALID_OUTPUT_POWER},
        {"141 mA", node.driver.setCurrentLimit(141.0f), RADIOLIB_ERR_INVALID_CURRENT_LIMIT},
        {"preamble 0", node.driver.setPreambleLength(0), RADIOLIB_ERR_INVALID_PREAMBLE_LENGTH},
        {"frame of 256 bytes", node.driver.startTransmit(nullptr, 256),
         RADIOLIB_ERR_PACKET_TOO_LONG},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(node.hal.transfers, transfers) << "refused before any command";
    EXPECT_EQ(chip.model->currentReport(), before);
    // 1.9 V lies between the selectable 1.8 V and 2.2 V. This call comes after the transfer
    // comparison, so the test makes no claim about whether begin sends commands before refusing.
    EXPECT_EQ(node.driver.begin(869.618f, 62.5f, 8, 5, 0x12, 22, 16, 1.9f),
              RADIOLIB_ERR_INVALID_TCXO_VOLTAGE);
    expectClean(chip);
}

TEST(DriverOnModel, TimeOnAirMatchesWhatTheChipSends) {
    Bench b;
    Chip &tx = b.add();
    Node node(tx);
    ASSERT_TRUE(node.driver.std_init());
    // For 10 bytes the payload takes 8 + 5 * ceil((80 - 32 + 28 + 16) / 32) = 23 symbols and the
    // preamble 16 + 4.25, so 43.25 symbols of 4096 us make 177152 us. The same sum gives 158.25
    // symbols for 100 bytes and 353.25 for 255.
    struct Case {
        size_t len;
        uint32_t want_us;
    } cases[] = {{10, 177152}, {100, 648192}, {255, 1446912}};
    for (const Case &c : cases) EXPECT_EQ(node.driver.getTimeOnAir(c.len), c.want_us) << c.len;

    std::vector<uint8_t> frame(100, 0x42);
    ASSERT_EQ(node.driver.startTransmit(frame.data(), frame.size()), RADIOLIB_ERR_NONE);
    // 1000 ms leaves room for the 648 ms frame.
    ASSERT_TRUE(runUntilDio1(b, tx, 1000));
    ASSERT_EQ(tx.sent.size(), 1u);
    // Compares the driver's formula with the airtime the model derived from the settings it was
    // actually sent.
    EXPECT_EQ(tx.sent[0].airtime_us, 648192u);
    EXPECT_EQ(tx.sent[0].payload, frame);
    EXPECT_EQ(node.driver.finishTransmit(), RADIOLIB_ERR_NONE);
    EXPECT_TRUE(tx.model->atRest());
    expectClean(tx);
}

// Two started stations on one bench. The member order matters: the bench must exist before chips
// are added, and the nodes, which refer to the chips, are destroyed first. The bench holds chips
// by pointer, so the reference a stays valid when the second add() grows the vector.
struct Pair {
    Bench b;
    Chip &a = b.add();
    Chip &c = b.add();
    Node tx{a};
    Node rx{c};
    Pair() {
        // gtest's ASSERT macros return from the function and can't be used in a constructor, so a
        // failed start-up is recorded and the test goes on.
        EXPECT_TRUE(tx.driver.std_init());
        EXPECT_TRUE(rx.driver.std_init());
    }
};

TEST(DriverOnModel, AFrameCrossesFromOneChipToTheOther) {
    Pair p;
    // Link values are set on the sender and describe how others hear it. The chip reports RSSI in
    // half dB and SNR in quarter dB, so -91.5 (183 / 2) and 6.25 (25 / 4) come back without
    // rounding.
    p.a.rssi_dbm = -91.5;
    p.a.snr_db = 6.25;
    // Reception is armed first because the medium hands the frame over at the moment transmission
    // starts.
    ASSERT_EQ(p.rx.driver.startReceive(), RADIOLIB_ERR_NONE);
    const uint8_t frame[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    ASSERT_EQ(p.tx.driver.startTransmit(frame, sizeof(frame)), RADIOLIB_ERR_NONE);
    ASSERT_TRUE(runUntilDio1(p.b, p.c, 1000));

    EXPECT_EQ(p.rx.driver.getPacketLength(true), sizeof(frame));
    uint8_t got[sizeof(frame)] = {};
    EXPECT_EQ(p.rx.driver.readData(got, sizeof(got)), RADIOLIB_ERR_NONE);
    EXPECT_EQ(std::memcmp(got, frame, sizeof(frame)), 0);
    EXPECT_FLOAT_EQ(p.rx.driver.getRSSI(), -91.5f);
    EXPECT_FLOAT_EQ(p.rx.driver.getSNR(), 6.25f);
    EXPECT_FALSE(p.c.model->dio1()) << "reading cleared the interrupt";
    ASSERT_EQ(p.a.sent.size(), 1u);
    // The model's own timestamp is compared, as the test's clock may already be up to one polling
    // step further on.
    EXPECT_EQ(p.c.model->lastRxDoneUs(), p.a.sent[0].start_us + p.a.sent[0].airtime_us);
    EXPECT_EQ(p.c.model->mode(), kivra::Sx1262Model::Mode::kRx) << "continuous reception";

    // The sender has its own interrupt to wait for; finishTransmit belongs after the end of the
    // frame.
    ASSERT_TRUE(runUntilDio1(p.b, p.a, 10));
    EXPECT_EQ(p.tx.driver.finishTransmit(), RADIOLIB_ERR_NONE);
    EXPECT_EQ(p.rx.driver.standby(), RADIOLIB_ERR_NONE);
    for (Chip *chip : {&p.a, &p.c}) {
        EXPECT_TRUE(chip->model->atRest());
        expectClean(*chip);
    }
}

// readData takes the frame whose length getPacketLength(true) has just given, without asking
// for the buffer status again; on its own, or once reception was left, it asks.
TEST(DriverOnModel, ReadingAFrameAsksForItsBufferStatusOnce) {
    const struct {
        const char *name;
        bool fetch_length, update, standby_between;
        int asked_by_read;
    } cases[] = {
        {"length fetched first", true, true, false, 0},
        {"read alone", false, true, false, 1},
        {"stored length only", true, false, false, 1},
        {"reception left in between", true, true, true, 1},
    };
    for (const auto &c : cases) {
        // A new pair for each row, so no stored length or counter carries over from the previous
        // one.
        Pair p;
        ASSERT_EQ(p.rx.driver.startReceive(), RADIOLIB_ERR_NONE) << c.name;
        const uint8_t frame[] = {0x31, 0x32, 0x33, 0x34, 0x35};
        ASSERT_EQ(p.tx.driver.startTransmit(frame, sizeof(frame)), RADIOLIB_ERR_NONE) << c.name;
        ASSERT_TRUE(runUntilDio1(p.b, p.c, 1000)) << c.name;
        // Without update the driver answers from its stored length and learns nothing about the
        // new frame, so the read still has to ask.
        if (c.fetch_length) p.rx.driver.getPacketLength(c.update);
        if (c.standby_between) {
            ASSERT_EQ(p.rx.driver.standby(), RADIOLIB_ERR_NONE) << c.name;
        }
        // Sampled after the optional length fetch, so a status request made by that fetch isn't
        // charged to the read.
        const int before = p.rx.hal.sent[sx126x::OP_GET_RX_BUFFER_STATUS];
        uint8_t got[sizeof(frame)] = {};
        EXPECT_EQ(p.rx.driver.readData(got, sizeof(got)), RADIOLIB_ERR_NONE) << c.name;
        // The bytes must also arrive in the standby row: leaving reception discards what the
        // driver remembers of the frame, but not the chip's buffer.
        EXPECT_EQ(std::memcmp(got, frame, sizeof(frame)), 0) << c.name;
        EXPECT_EQ(p.rx.hal.sent[sx126x::OP_GET_RX_BUFFER_STATUS] - before, c.asked_by_read)
            << c.name;
        ASSERT_TRUE(runUntilDio1(p.b, p.a, 10)) << c.name;
        EXPECT_EQ(p.tx.driver.finishTransmit(), RADIOLIB_ERR_NONE) << c.name;
        EXPECT_EQ(p.rx.driver.standby(), RADIOLIB_ERR_NONE) << c.name;
        for (Chip *chip : {&p.a, &p.c}) {
            EXPECT_TRUE(chip->model->atRest()) << c.name;
            expectClean(*chip);
        }
    }
}

TEST(DriverOnModel, ReArmingContinuousReceptionAfterAReadSendsNothing) {
    Pair p;
    ASSERT_EQ(p.rx.driver.startReceive(), RADIOLIB_ERR_NONE);
    const uint8_t frame[] = {0x01, 0x02, 0x03};
    // The second round shows that the skipped re-arm was justified: the receiver still picks up a
    // frame although nothing was sent to it.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(p.tx.driver.startTransmit(frame, sizeof(frame)), RADIOLIB_ERR_NONE);
        ASSERT_TRUE(runUntilDio1(p.b, p.c, 1000)) << "round " << round;
        ASSERT_EQ(p.rx.driver.getPacketLength(true), sizeof(frame));
        uint8_t got[sizeof(frame)] = {};
        ASSERT_EQ(p.rx.driver.readData(got, sizeof(got)), RADIOLIB_ERR_NONE);
        int before = p.rx.hal.transfers;
        EXPECT_EQ(p.rx.driver.startReceive(), RADIOLIB_ERR_NONE);
        EXPECT_EQ(p.rx.hal.transfers, before) << "round " << round << ": still in RX";
        EXPECT_EQ(p.c.model->mode(), kivra::Sx1262Model::Mode::kRx);
        ASSERT_TRUE(runUntilDio1(p.b, p.a, 10));
        ASSERT_EQ(p.tx.driver.finishTransmit(), RADIOLIB_ERR_NONE);
    }
    // A frame fetched but not read leaves its flags: the re-arm clears them and restarts.
    ASSERT_EQ(p.tx.driver.startTransmit(frame, sizeof(frame)), RADIOLIB_ERR_NONE);
    ASSERT_TRUE(runUntilDio1(p.b, p.c, 1000));
    ASSERT_EQ(p.rx.driver.getPacketLength(true), sizeof(frame));
    // Here the shortcut must not apply. Were the old flags left set, DIO1 would stay high and the
    // next frame would cause no new rising edge.
    EXPECT_EQ(p.rx.driver.startReceive(), RADIOLIB_ERR_NONE);
    EXPECT_FALSE(p.c.model->dio1()) << "the unread frame's flags are cleared";
    ASSERT_TRUE(runUntilDio1(p.b, p.a, 10));
    EXPECT_EQ(p.tx.driver.finishTransmit(), RADIOLIB_ERR_NONE);
    EXPECT_EQ(p.rx.driver.standby(), RADIOLIB_ERR_NONE);
    for (Chip *chip : {&p.a, &p.c}) {
        EXPECT_TRUE(chip->model->atRest());
        expectClean(*chip);
    }
}

TEST(DriverOnModel, ADamagedFrameIsReportedAsSuch) {
    Pair p;
    p.a.spoil = kivra::Spoil::kPayload;
    ASSERT_EQ(p.rx.driver.startReceive(), RADIOLIB_ERR_NONE);
    const uint8_t frame[20] = {1, 2, 3};
    ASSERT_EQ(p.tx.driver.startTransmit(frame, sizeof(frame)), RADIOLIB_ERR_NONE);
    ASSERT_TRUE(runUntilDio1(p.b, p.c, 1000));
    uint8_t got[20];
    // The length argument is evaluated before readData starts. The damaged frame still has a
    // length, and its contents are not compared.
    EXPECT_EQ(p.rx.driver.readData(got, p.rx.driver.getPacketLength()), RADIOLIB_ERR_CRC_MISMATCH);
    // A failed read has to clear the flags as well, or the error would still be latched when the
    // next frame arrives.
    EXPECT_EQ(p.rx.driver.getIrqFlags(), 0u) << "the flags of the frame were cleared";
    p.rx.driver.standby();
    runUntilDio1(p.b, p.a, 10);
    p.tx.driver.finishTransmit();
    expectClean(p.a);
    expectClean(p.c);
}

// A frame whose header was damaged leaves HeaderErr latched without raising DIO1, and the chip
// listens on. The next frame is judged by its own flags: it arrives intact.
TEST(DriverOnModel, AnEarlierHeaderErrorDoesNotSpoilTheNextFrame) {
    Pair p;
    ASSERT_EQ(p.rx.driver.startReceive(), RADIOLIB_ERR_NONE);
    const uint8_t frame[12] = {9, 8, 7, 6};
    p.a.spoil = kivra::Spoil::kHeader;
    ASSERT_EQ(p.tx.driver.startTransmit(frame, sizeof(frame)), RADIOLIB_ERR_NONE);
    // Waits on the sender, since the receiver gives no interrupt for a damaged header.
    ASSERT_TRUE(runUntilDio1(p.b, p.a, 1000));
    ASSERT_EQ(p.tx.driver.finishTransmit(), RADIOLIB_ERR_NONE);
    EXPECT_FALSE(p.c.model->dio1());
    EXPECT_NE(p.c.model->irqStatus() & sx126x::IRQ_HEADER_ERR, 0);

    // The medium copies the setting when a transmission starts, so the change affects the second
    // frame and not the first.
    p.a.spoil = kivra::Spoil::kNone;
    ASSERT_EQ(p.tx.driver.startTransmit(frame, sizeof(frame)), RADIOLIB_ERR_NONE);
    ASSERT_TRUE(runUntilDio1(p.b, p.c, 1000));
    uint8_t got[sizeof(frame)] = {};
    ASSERT_EQ(p.rx.driver.getPacketLength(true), sizeof(frame));
    // HeaderErr from the first frame is still latched during this read, next to the flags of the
    // intact one; it must not turn the result into an error.
    EXPECT_EQ(p.rx.driver.readData(got, sizeof(got)), RADIOLIB_ERR_NONE);
    EXPECT_EQ(std::memcmp(got, frame, sizeof(frame)), 0);
    EXPECT_EQ(p.rx.driver.getIrqFlags(), 0u) << "the stale flag went with the read";
    ASSERT_TRUE(runUntilDio1(p.b, p.a, 10));
    p.tx.driver.finishTransmit();
    p.rx.driver.standby();
    expectClean(p.a);
    expectClean(p.c);
}

// After a transmission the TCXO keeps running (STDBY_XOSC), so receive is armed a mode switch
// after the host asks, not a whole oscillator start-up later; the next transmission too.
TEST(DriverOnModel, TheWayBackToReceiveKeepsTheOscillatorRunning) {
    Pair p;
    const uint8_t frame[8] = {1};
    // The first round transmits from the state std_init leaves, the second directly out of
    // reception, so both ways into TX are timed.
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(p.tx.driver.startTransmit(frame, sizeof(frame)), RADIOLIB_ERR_NONE);
        // Taken once the command has been issued. The difference below is unsigned, so a start
        // before this point would wrap to a huge number and fail as well.
        const uint64_t asked = p.b.now_us;
        ASSERT_TRUE(runUntilDio1(p.b, p.a, 1000));
        ASSERT_EQ(p.a.sent.size(), size_t(round + 1));
        EXPECT_LT(p.a.sent.back().start_us - asked, 1000u) << "round " << round;
        ASSERT_EQ(p.tx.driver.finishTransmit(), RADIOLIB_ERR_NONE);
        ASSERT_EQ(p.tx.driver.startReceive(), RADIOLIB_ERR_NONE);
        // Gives the chip time to enter reception, so that the turnaround is complete when the
        // counters are read.
        p.b.elapse(1000);
        const kivra::ChipCounters &k = p.a.model->counters();
        // The counter runs on across rounds, hence round + 1.
        EXPECT_EQ(k.turnarounds, unsigned(round + 1));
        EXPECT_LT(k.turnaround_max_us, 1000u) << "round " << round;
    }
    p.tx.driver.standby();
    expectClean(p.a);
}

TEST(DriverOnModel, ChannelScanSeesAFrameOnAir) {
    Pair p;
    // The free result on a quiet channel shows that the later detection is caused by the frame.
    EXPECT_EQ(p.rx.driver.scanChannel(), RADIOLIB_CHANNEL_FREE);
    EXPECT_TRUE(p.c.model->atRest());

    std::vector<uint8_t> frame(200, 7);
    ASSERT_EQ(p.tx.driver.startTransmit(frame.data(), frame.size()), RADIOLIB_ERR_NONE);
    // Preamble and sync take 20.25 symbols, about 83 ms, so at 100 ms the scan meets the payload
    // of a frame that lasts about 1.16 s.
    p.b.elapse(100000);
    EXPECT_EQ(p.rx.driver.scanChannel(), RADIOLIB_LORA_DETECTED);
    EXPECT_TRUE(p.c.model->atRest()) << "the scan ends in standby";
    // More than a second of the frame is still to come, so the usual 1000 ms limit would be too
    // short.
    runUntilDio1(p.b, p.a, 2000);
    p.tx.driver.finishTransmit();
    expectClean(p.a);
    expectClean(p.c);
}

TEST(DriverOnModel, RandomNumbersComeFromTheChipAndLeaveItAtRest) {
    Bench b;
    Chip &chip = b.add();
    Node node(chip);
    ASSERT_TRUE(node.driver.std_init());
    // Drawing random numbers changes this register for a while; the value is kept to prove that it
    // is put back.
    uint8_t lna = chip.model->peekRegister(sx126x::REG_ANA_LNA);
    std::vector<int32_t> values;
    for (int i = 0; i < 4; i++) values.push_back(node.driver.random(0x7FFFFFFF));
    for (int32_t v : values) {
        EXPECT_GE(v, 0);
        EXPECT_LT(v, 0x7FFFFFFF);
    }
    EXPECT_NE(values[0], values[1]);
    // A bound of 0 leaves no valid range and must give 0 rather than a division by zero.
    EXPECT_EQ(node.driver.random(0), 0);
    EXPECT_EQ(chip.model->peekRegister(sx126x::REG_ANA_LNA), lna) << "LNA setting restored";
    EXPECT_TRUE(chip.model->atRest());
    expectClean(chip);
}

TEST(DriverOnModel, GainResetRestoresTheGainMode) {
    // Start-up already selects boosted gain, so the false round is the one that shows the mode is
    // restored and not merely reset to the default.
    for (bool boosted : {true, false}) {
        Bench b;
        Chip &chip = b.add();
        Node node(chip);
        ASSERT_TRUE(node.driver.std_init());
        node.driver.setRxBoostedGainMode(boosted, true);
        // The gain reset is started out of reception, as it would be on a listening node.
        ASSERT_EQ(node.driver.startReceive(), RADIOLIB_ERR_NONE);
        sx126xResetAGC(node.driver, node.driver.getRxBoostedGainMode());
        EXPECT_EQ(node.driver.getRxBoostedGainMode(), boosted);
        EXPECT_EQ(chip.model->peekRegister(sx126x::REG_RX_GAIN),
                  boosted ? sx126x::RX_GAIN_BOOSTED : sx126x::RX_GAIN_POWER_SAVING);
        EXPECT_TRUE(chip.model->atRest()) << "reception is re-armed by the caller";
        EXPECT_EQ(node.driver.startReceive(), RADIOLIB_ERR_NONE);
        node.driver.standby();
        expectClean(chip);
    }
}

TEST(DriverOnModel, AColdSleepIsFollowedByAFullReconfiguration) {
    Bench b;
    Chip &chip = b.add();
    Node node(chip);
    ASSERT_TRUE(node.driver.std_init());
    kivra::RadioReport before = chip.model->currentReport();
    // false asks for a cold sleep, in which the chip keeps none of its configuration, retention
    // list included.
    ASSERT_EQ(node.driver.sleep(false), RADIOLIB_ERR_NONE);
    EXPECT_EQ(chip.model->mode(), kivra::Sx1262Model::Mode::kSleep);
    EXPECT_TRUE(chip.model->atRest());
    // No std_init in between: startReceive itself has to wake the chip and send every setting
    // again, from the values the driver remembers.
    ASSERT_EQ(node.driver.startReceive(), RADIOLIB_ERR_NONE);
    EXPECT_EQ(chip.model->mode(), kivra::Sx1262Model::Mode::kRx);
    kivra::RadioReport after = chip.model->currentReport();
    EXPECT_EQ(after.cfg, before.cfg);
    EXPECT_EQ(after.tx_power_dbm, before.tx_power_dbm);
    EXPECT_EQ(chip.model->peekRegister(sx126x::REG_RX_GAIN), sx126x::RX_GAIN_BOOSTED);
    node.driver.standby();
    expectClean(chip);
}

TEST(DriverOnModel, AFrequencyInAnotherBandWhileReceivingKeepsReceiving) {
    Bench b;
    Chip &chip = b.add();
    Node node(chip);
    ASSERT_TRUE(node.driver.std_init());
    ASSERT_EQ(node.driver.startReceive(), RADIOLIB_ERR_NONE);
    // Leaving the 869 MHz band requires a new image calibration, which the chip runs from standby,
    // so the driver has to return to reception by itself afterwards.
    EXPECT_EQ(node.driver.setFrequency(915.0f), RADIOLIB_ERR_NONE);
    // Exact equality works here: 915 MHz is 915 * 2^20 synthesizer steps with no remainder.
    EXPECT_EQ(chip.model->currentReport().cfg.freq_hz, 915000000u);
    EXPECT_EQ(chip.model->mode(), kivra::Sx1262Model::Mode::kRx);
    EXPECT_EQ(node.driver.setFrequency(916.0f), RADIOLIB_ERR_NONE) << "same band: no standby";
    EXPECT_EQ(chip.model->mode(), kivra::Sx1262Model::Mode::kRx);
    node.driver.standby();
    expectClean(chip);
}

}  // namespace
