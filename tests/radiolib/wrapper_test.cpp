// The radio wrapper's state machine, noise floor, busy test, score and timing bounds, over a
// scripted driver.
#include <gtest/gtest.h>

#include "FakeDriver.h"
#include "RadioLibWrapper.h"

namespace {

// The chip-specific half, scripted.
class TestWrapper : public RadioLibWrapper {
  public:
    TestWrapper(FakeDriver &d, FakeBoard &b) : RadioLibWrapper(d, b) {}
    bool receiving_packet = false;
    // Low enough to pass as noise; tests that need a certain floor set their own value.
    float current_rssi = -110.0f;
    int agc_resets = 0;

    bool isReceivingPacket() override { return receiving_packet; }
    // Counts the calls that get past the base class's checks, which is how the tests tell a
    // performed reset from a refused one.
    void doResetAGC() override { agc_resets++; }
    void setParams(float, float, uint8_t, uint8_t) override {}
    float getCurrentRSSI() override { return current_rssi; }

    using RadioLibWrapper::packetScoreInt;
    int16_t noiseFloor() const { return _noise_floor; }
    uint16_t samples() const { return _num_floor_samples; }
};

// Gives each test a wrapper over a fresh fake driver and board. Both are declared before the
// wrapper because it is constructed from references to them.
class WrapperTest : public ::testing::Test {
  protected:
    // The radio state is static and outlives the fixture, so begin has to bring it back to idle
    // before each test.
    void SetUp() override { radio.begin(); }

    // Arms reception through the first receive call, as the dispatcher does.
    void arm() {
        uint8_t buf[255];
        // A failing ASSERT in a helper leaves only the helper, not the test that called it.
        ASSERT_EQ(radio.recvRaw(buf, sizeof(buf)), 0);
        ASSERT_EQ(RadioLibWrapper::radioState(), RADIO_RECEIVING);
    }

    FakeDriver driver;
    FakeBoard board;
    TestWrapper radio{driver, board};
};

TEST_F(WrapperTest, BeginRegistersTheActionAndSetsThePreamble) {
    ASSERT_NE(driver.action, nullptr);
    EXPECT_EQ(driver.last_preamble, 32u) << "base spreading factor 8";
    EXPECT_EQ(RadioLibWrapper::radioState(), RADIO_IDLE);
    EXPECT_FALSE(radio.isInRecvMode());
}

TEST_F(WrapperTest, AStartByAReceivedPacketReadsItFirst) {
    // The reason must be set before begin, which reads it and marks an event without any
    // interrupt. The first recvRaw then fetches the waiting packet.
    board.startup_reason = 1;
    radio.begin();
    EXPECT_EQ(RadioLibWrapper::radioState(), RADIO_IDLE | RADIO_EVENT);
    driver.frame = {1, 2, 3};
    driver.packet_len = 3;
    uint8_t buf[255];
    EXPECT_EQ(radio.recvRaw(buf, sizeof(buf)), 3);
}

TEST_F(WrapperTest, ReceivingAFrame) {
    arm();
    driver.frame = {9, 8, 7, 6};
    driver.packet_len = 4;
    driver.interrupt();
    EXPECT_TRUE(radio.isInRecvMode()) << "a received frame waiting unread is still receive mode";
    uint8_t buf[255] = {};
    EXPECT_EQ(radio.recvRaw(buf, sizeof(buf)), 4);
    EXPECT_EQ(buf[0], 9);
    EXPECT_EQ(radio.getPacketsRecv(), 1u);
    EXPECT_EQ(RadioLibWrapper::radioState(), RADIO_RECEIVING) << "re-armed in the same call";
    // One start from arm and one from the call that read the frame.
    EXPECT_EQ(driver.count("startReceive"), 2);
    EXPECT_EQ(radio.recvRaw(buf, sizeof(buf)), 0) << "no event, nothing";
    EXPECT_EQ(driver.count("startReceive"), 2) << "already receiving: not re-armed";
}

TEST_F(WrapperTest, ReceiveEdgeCases) {
    // want_read is the length asked of the driver, not the packet's: 50 bytes waiting and a buffer
    // of 10 give a read of 10. The driver's frame and the return value are cut at the same point.
    struct Case {
        const char *name;
        size_t packet_len;
        int16_t read_result;
        int buffer;
        int want_len;
        size_t want_read;
        uint32_t recv, errors;
    } cases[] = {
        {"longer than the buffer: cut, still counted", 50, 0, 10, 10, 10, 1, 0},
        {"length 0: consumed, nothing counted", 0, 0, 255, 0, 0, 0, 0},
        {"read fails: one error", 20, RADIOLIB_ERR_CRC_MISMATCH, 255, 0, 20, 0, 1},
        {"no room at all: dropped", 20, 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        radio.resetStats();
        arm();
        driver.frame.assign(c.packet_len, 0x5A);
        driver.packet_len = c.packet_len;
        driver.read_result = c.read_result;
        // Cleared because two rows expect 0 here; otherwise the 10 left by the first row would
        // still stand when the zero-length row is checked.
        driver.last_read_len = 0;
        driver.interrupt();
        uint8_t buf[255];
        EXPECT_EQ(radio.recvRaw(buf, c.buffer), c.want_len) << c.name;
        EXPECT_EQ(driver.last_read_len, c.want_read) << c.name;
        EXPECT_EQ(radio.getPacketsRecv(), c.recv) << c.name;
        EXPECT_EQ(radio.getPacketsRecvErrors(), c.errors) << c.name;
        EXPECT_EQ(RadioLibWrapper::radioState(), RADIO_RECEIVING) << c.name << ": re-armed";
    }
}

TEST_F(WrapperTest, AFailedStartReceiveIsRetriedNextCall) {
    // recvRaw does not report the failed start. The state stays idle, and that is what makes the
    // next call try again.
    driver.receive_result = RADIOLIB_ERR_SPI_CMD_FAILED;
    uint8_t buf[255];
    radio.recvRaw(buf, sizeof(buf));
    EXPECT_EQ(RadioLibWrapper::radioState(), RADIO_IDLE);
    EXPECT_FALSE(radio.isInRecvMode());
    driver.receive_result = 0;
    radio.recvRaw(buf, sizeof(buf));
    EXPECT_TRUE(radio.isInRecvMode());
}

TEST_F(WrapperTest, SendingAFrame) {
    const uint8_t frame[5] = {};
    EXPECT_TRUE(radio.startSendRaw(frame, 5));
    EXPECT_EQ(RadioLibWrapper::radioState(), RADIO_SENDING);
    EXPECT_EQ(board.before_tx, 1);
    EXPECT_FALSE(radio.isSendComplete());
    // The interrupt stands for the end of transmission; before it, isSendComplete has no event to
    // report.
    driver.interrupt();
    EXPECT_TRUE(radio.isSendComplete());
    EXPECT_EQ(radio.getPacketsSent(), 1u);
    radio.onSendFinished();
    EXPECT_EQ(driver.count("finishTransmit"), 1);
    EXPECT_EQ(board.after_tx, 1);
    EXPECT_EQ(RadioLibWrapper::radioState(), RADIO_IDLE);
}

TEST_F(WrapperTest, ARefusedTransmissionEndsInStandby) {
    driver.transmit_result = RADIOLIB_ERR_PACKET_TOO_LONG;
    const uint8_t frame[5] = {};
    // The board was already told that a transmission starts, so the refusal has to make the
    // matching after-transmit call itself. A caller that gets false has no onSendFinished to call.
    EXPECT_FALSE(radio.startSendRaw(frame, 5));
    EXPECT_EQ(driver.count("standby"), 1);
    EXPECT_EQ(board.before_tx, 1);
    EXPECT_EQ(board.after_tx, 1);
    EXPECT_EQ(RadioLibWrapper::radioState(), RADIO_IDLE);
    EXPECT_EQ(radio.getPacketsSent(), 0u);
}

TEST_F(WrapperTest, NoiseFloorFromSixtyFourSamples) {
    // -130 is held at the lower limit of -120, and -90.47 loses its fraction towards zero, giving
    // -90 and not -91.
    struct Case {
        float rssi;
        int16_t want_floor;
    } cases[] = {{-130.0f, -120}, {-90.47f, -90}, {-100.0f, -100}};
    for (const Case &c : cases) {
        // begin also clears the floor of the previous row. With -120 still in force, samples of
        // -90 would lie 30 dB above it and be refused as a signal.
        radio.begin();
        arm();
        radio.current_rssi = c.rssi;
        // pollMillis gives 0 while loop should be called again at once, a positive number as a
        // delay in ms, and -1 when there is nothing to sample.
        for (int i = 0; i < 64; i++) {
            EXPECT_EQ(radio.pollMillis(), 0);
            radio.loop();
        }
        // Taking the last sample and averaging are separate steps, so the floor needs a 65th loop
        // call.
        EXPECT_EQ(radio.samples(), 64u);
        EXPECT_EQ(radio.pollMillis(), 0) << "the average is still to be taken";
        radio.loop();
        EXPECT_EQ(radio.getNoiseFloor(), c.want_floor) << c.rssi;
        EXPECT_EQ(radio.pollMillis(), -1) << "nothing to do until the next pass";
        radio.loop();
        EXPECT_EQ(radio.getNoiseFloor(), c.want_floor) << "a finished pass stays";
    }
}

TEST_F(WrapperTest, SamplesAboveTheFloorOrDuringAPacketAreRefused) {
    arm();
    radio.current_rssi = -100.0f;
    // 64 samples and the averaging step, which sets the floor that the limits below are measured
    // from.
    for (int i = 0; i < 65; i++) radio.loop();
    ASSERT_EQ(radio.getNoiseFloor(), -100);

    radio.triggerNoiseFloorCalibrate(0);
    EXPECT_EQ(radio.samples(), 0u) << "a finished pass restarts";
    // The old floor of -100 stays in force while the new pass collects: -86 is refused and -87 is
    // still accepted.
    radio.current_rssi = -86.0f;  // 14 dB above the floor: a signal
    radio.loop();
    EXPECT_EQ(radio.samples(), 0u);
    EXPECT_EQ(radio.pollMillis(), 20) << "refused: ask again in 20 ms";
    radio.current_rssi = -87.0f;  // 13 dB above: still noise
    radio.loop();
    EXPECT_EQ(radio.samples(), 1u);
    EXPECT_EQ(radio.pollMillis(), 0);

    radio.receiving_packet = true;
    radio.loop();
    EXPECT_EQ(radio.samples(), 1u);
    EXPECT_EQ(radio.pollMillis(), 20);
    // The sample taken at -87 has to survive this call. If each trigger cleared the count,
    // frequent triggers would keep a pass from ever reaching 64 samples.
    radio.triggerNoiseFloorCalibrate(0);
    EXPECT_EQ(radio.samples(), 1u) << "a pass in progress is not restarted";
}

// Checked for both the idle and the sending state, since an RSSI read in either says nothing about
// the channel's noise.
TEST_F(WrapperTest, NoSamplingOutsideReceiveMode) {
    EXPECT_EQ(radio.pollMillis(), -1);
    radio.loop();
    EXPECT_EQ(radio.samples(), 0u);
    const uint8_t frame[1] = {};
    radio.startSendRaw(frame, 1);
    radio.loop();
    EXPECT_EQ(radio.samples(), 0u);
    EXPECT_EQ(radio.pollMillis(), -1);
}

TEST_F(WrapperTest, ChannelActivity) {
    arm();
    radio.current_rssi = -100.0f;
    for (int i = 0; i < 65; i++) radio.loop();  // floor -100
    // A threshold of 0 switches the RSSI test off, so -20 dBm counts as free in the first row.
    // Otherwise the level must be strictly above the floor plus the threshold: -100 + 10 = -90 is
    // free and -89 is busy.
    struct Case {
        const char *name;
        int threshold;
        bool cad;
        float rssi;
        int16_t scan;
        bool packet;
        bool busy;
    } cases[] = {
        {"no threshold, no CAD: free", 0, false, -20.0f, 0, false, false},
        {"RSSI above floor + threshold", 10, false, -89.0f, 0, false, true},
        {"RSSI at floor + threshold", 10, false, -90.0f, 0, false, false},
        {"CAD free", 0, true, -20.0f, RADIOLIB_CHANNEL_FREE, false, false},
        {"CAD detected", 0, true, -20.0f, RADIOLIB_LORA_DETECTED, false, true},
        {"CAD error counts as busy", 0, true, -20.0f, RADIOLIB_ERR_SPI_CMD_TIMEOUT, false, true},
        {"a packet coming in", 0, false, -20.0f, 0, true, true},
    };
    for (const Case &c : cases) {
        // Sets the threshold and also restarts sampling, but the floor stays at -100 because loop
        // is not called between the rows.
        radio.triggerNoiseFloorCalibrate(c.threshold);
        radio.setCADEnabled(c.cad);
        radio.current_rssi = c.rssi;
        driver.scan_result = c.scan;
        radio.receiving_packet = c.packet;
        // The driver's call count runs on through the rows, so each row compares with its own
        // starting value.
        int scans = driver.count("scanChannel");
        EXPECT_EQ(radio.isReceiving(), c.busy) << c.name;
        if (c.cad && !c.packet) {
            EXPECT_EQ(driver.count("scanChannel"), scans + 1) << c.name;
            EXPECT_EQ(RadioLibWrapper::radioState(), RADIO_RECEIVING) << c.name << ": re-armed";
        }
    }
}

TEST_F(WrapperTest, AScanDiscardsAnEventRaisedDuringIt) {
    arm();
    radio.setCADEnabled(true);
    driver.interrupt();
    radio.isReceiving();
    // The exact comparison matters: a test of the RADIO_RECEIVING bits alone would also pass with
    // RADIO_EVENT still set.
    EXPECT_EQ(RadioLibWrapper::radioState(), RADIO_RECEIVING);
}

// Each condition that blocks a reset is tried alone: first a packet coming in, then an unread
// event. Reading the event away is what lets the third call through.
TEST_F(WrapperTest, GainResetOnlyWhenQuiet) {
    arm();
    radio.current_rssi = -100.0f;
    for (int i = 0; i < 65; i++) radio.loop();
    radio.receiving_packet = true;
    radio.resetAGC();
    EXPECT_EQ(radio.agc_resets, 0) << "a packet is being received";
    radio.receiving_packet = false;
    driver.interrupt();
    radio.resetAGC();
    EXPECT_EQ(radio.agc_resets, 0) << "an event waits";
    uint8_t buf[255];
    radio.recvRaw(buf, sizeof(buf));
    radio.resetAGC();
    EXPECT_EQ(radio.agc_resets, 1);
    EXPECT_EQ(RadioLibWrapper::radioState(), RADIO_IDLE);
    // The floor measured with the old gain is dropped, so a full new pass is needed before there
    // is a floor again.
    EXPECT_EQ(radio.getNoiseFloor(), 0);
    EXPECT_EQ(radio.samples(), 0u);
}

// The score is (snr - limit) / 10 * (1 - len / 256), with a limit of -7.5 dB at SF7, -10 at SF8
// and -15 at SF10. Only the product is held to 0..1: for SNR 0 at SF10 and 128 bytes, 1.5 * 0.5 =
// 0.75, where limiting the first factor to 1 would give 0.5. SF6 scores 0 whatever the SNR.
TEST(PacketScore, Table) {
    struct Case {
        float snr;
        int sf, len;
        float want;
    } cases[] = {
        {0.0f, 10, 128, 0.75f}, {-16.0f, 10, 128, 0.0f}, {-15.0f, 10, 128, 0.0f},
        {5.0f, 6, 10, 0.0f},    {30.0f, 7, 0, 1.0f},     {-7.5f, 7, 0, 0.0f},
        {10.0f, 12, 256, 0.0f}, {-10.0f, 13, 0, 1.0f},   {0.0f, 8, 64, 0.75f},
    };
    for (const Case &c : cases) {
        EXPECT_FLOAT_EQ(TestWrapper::packetScoreInt(c.snr, c.sf, c.len), c.want)
            << "snr " << c.snr << " sf " << c.sf << " len " << c.len;
    }
}

TEST_F(WrapperTest, PacketScoreOfTheBaseUsesSf10) {
    EXPECT_FLOAT_EQ(radio.packetScore(0.0f, 128), 0.75f);
}

TEST_F(WrapperTest, TimingAndSmallOperations) {
    EXPECT_EQ(radio.getEstAirtimeFor(10), 177u) << "microseconds truncated to ms";
    EXPECT_EQ(radio.getRngSeed(), 12345u);
    // The largest positive 32-bit signed value, so the seed is drawn from the widest range a
    // signed limit allows.
    EXPECT_EQ(driver.last_random_max, 0x7FFFFFFF);
    radio.setTxPower(-3);
    EXPECT_EQ(driver.last_power, -3);
    EXPECT_EQ(RadioLibWrapper::preambleLengthForSF(7), 32);
    EXPECT_EQ(RadioLibWrapper::preambleLengthForSF(8), 32);
    EXPECT_EQ(RadioLibWrapper::preambleLengthForSF(9), 16);
    radio.updatePreamble(11);
    EXPECT_EQ(driver.last_preamble, 16u);
    // The base class answers false for the features that it leaves to chip-specific wrappers.
    EXPECT_FALSE(radio.configSideDetectors(nullptr, 0, 0.0f));
    EXPECT_FALSE(radio.setRxBoostedGainMode(true));
    radio.powerOff();
    EXPECT_EQ(driver.count("sleep"), 1);
}

TEST_F(WrapperTest, MaxPacketMillis) {
    // First row traced: the preamble of 181248 us rounds up to 182 ms. The remaining 1446912 -
    // 181248 = 1265664 us, scaled by 8/5 to allow for coding rate 4/8, gives 2025062.4 us and
    // rounds up to 2026 ms. At 4/8 the factor is 1, hence 1266.
    struct Case {
        const char *name;
        uint8_t sf;
        float bw;
        uint8_t cr, preamble;
        uint32_t toa_255_us;
        uint32_t want_preamble_ms, want_payload_ms;
    } cases[] = {
        // Symbol 4096 us; preamble (4 * 40 + 17) / 4 symbols = 181248 us.
        {"SF8/62.5 4/5: payload scaled by 8/5", 8, 62.5f, 5, 32, 1446912, 182, 2026},
        {"SF8/62.5 4/8", 8, 62.5f, 8, 32, 1446912, 182, 1266},
        // Symbol 256 us; preamble (4 * 24 + 25) / 4 symbols = 7744 us.
        {"SF5 uses 25 quarter symbols", 5, 125.0f, 5, 16, 200000, 8, 308},
        {"no air time: 4 ms fallback", 8, 62.5f, 8, 32, 0, 182, 4},
        // Symbol 256 us: preambles of 5184 us (8 symbols) and 3648 us (2 symbols).
        {"no air time, preamble beyond 4 ms", 7, 500.0f, 8, 8, 0, 6, 4},
        {"no air time, short preamble", 7, 500.0f, 8, 2, 0, 4, 1},
    };
    for (const Case &c : cases) {
        // An air time of 0 is replaced by 4000 us. The preamble is taken off if it is shorter, so
        // 4000 - 3648 = 352 us becomes 1 ms; with 5184 us of preamble the whole 4 ms stay as the
        // payload bound.
        driver.time_on_air_us = c.toa_255_us;
        PacketMillis m = radio.calcMaxPacketMillis(c.sf, c.bw, c.cr, c.preamble);
        EXPECT_EQ(m.preambleMillis, c.want_preamble_ms) << c.name;
        EXPECT_EQ(m.payloadMillis, c.want_payload_ms) << c.name;
    }
}

}  // namespace
