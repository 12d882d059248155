// The node's mesh radio (CustomSX1262Wrapper over CustomSX1262) against the chip model: a
// frame from another station arrives as the dispatcher sees it, the node transmits, senses
// the channel, samples the noise floor and resets its gain control, and the model never sees
// a command a real chip would reject.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "CustomSX1262Wrapper.h"
#include "FakeDriver.h"
#include "ModelBench.h"

namespace {

using bench::Bench;
using bench::Chip;

// Two stations on one bench. Members are initialised in this order and each is built from those
// above it, so the chips must stay ahead of the radios and node ahead of the wrapper that borrows
// its driver.
struct Station {
    Bench b;
    Chip &far_chip = b.add();   // the other station, driven through the plain driver
    Chip &node_chip = b.add();  // the node
    bench::Radio<CustomSX1262> far{far_chip};
    bench::Radio<CustomSX1262> node{node_chip};
    FakeBoard board;
    CustomSX1262Wrapper radio{node.driver, board};

    // The drivers are initialised before the wrapper uses one of them. The far station gets only
    // its preamble set here; the rest of its channel is what std_init left, and it has to match
    // the setParams values for the node to hear it.
    Station() {
        EXPECT_TRUE(far.driver.std_init());
        EXPECT_TRUE(node.driver.std_init());
        radio.begin();
        radio.setParams(869.618f, 62.5f, 8, 5);
        far.driver.setPreambleLength(RadioLibWrapper::preambleLengthForSF(8));
    }

    // One main-loop pass worth of time: pins polled, then time moves on.
    void pass(uint64_t us = 1000) {
        // Only the node's pins are polled. A pin that the model raises during elapse is therefore
        // noticed at the start of the next pass.
        node.hal.poll();
        b.elapse(us);
    }
    // The state is static, shared by all wrappers, and RADIO_EVENT is a bit set on top of the
    // current mode, hence the mask and not a comparison.
    bool event() const { return RadioLibWrapper::radioState() & RADIO_EVENT; }

    void expectClean() {
        for (Chip *c : {&far_chip, &node_chip}) {
            EXPECT_EQ(c->model->violationCount(), 0u) << c->violations();
        }
    }
};

TEST(MeshRadioOnModel, AFrameArrivesAsTheDispatcherSeesIt) {
    Station s;
    s.far_chip.rssi_dbm = -97.0;
    s.far_chip.snr_db = -3.25;
    uint8_t buf[255];
    // The first call has nothing to return; it is made to start reception.
    ASSERT_EQ(s.radio.recvRaw(buf, sizeof(buf)), 0);
    ASSERT_TRUE(s.radio.isInRecvMode());
    EXPECT_EQ(s.node_chip.model->mode(), kivra::Sx1262Model::Mode::kRx);

    std::vector<uint8_t> frame(40);
    // Rising bytes, 0 to 117, make a shifted or partly copied payload show up in the memcmp.
    for (size_t i = 0; i < frame.size(); i++) frame[i] = uint8_t(i * 3);
    ASSERT_EQ(s.far.driver.startTransmit(frame.data(), frame.size()), RADIOLIB_ERR_NONE);
    bool seen_activity = false;
    // 2000 passes of 1 ms bound the wait at 2 s. The 40-byte frame takes 99.25 symbols of 4096 us,
    // about 407 ms. Activity has to be sampled during the loop, as reading the frame clears it.
    for (int i = 0; i < 2000 && !s.event(); i++) {
        if (s.radio.isReceivingPacket()) seen_activity = true;
        s.pass();
    }
    ASSERT_TRUE(s.event());
    EXPECT_TRUE(seen_activity) << "the detector saw the frame coming";
    EXPECT_TRUE(s.radio.isInRecvMode()) << "a frame waiting unread";

    ASSERT_EQ(s.radio.recvRaw(buf, sizeof(buf)), int(frame.size()));
    EXPECT_EQ(std::memcmp(buf, frame.data(), frame.size()), 0);
    EXPECT_FLOAT_EQ(s.radio.getLastRSSI(), -97.0f);
    EXPECT_FLOAT_EQ(s.radio.getLastSNR(), -3.25f);
    EXPECT_EQ(s.radio.getPacketsRecv(), 1u);
    EXPECT_TRUE(s.radio.isInRecvMode());
    EXPECT_FALSE(s.radio.isReceivingPacket()) << "the frame's flags went with it";
    EXPECT_FLOAT_EQ(s.radio.packetScore(0.0f, 128), 0.5f) << "SF8: (0 + 10) / 10 * 0.5";

    s.radio.idle();
    EXPECT_TRUE(s.node_chip.model->atRest());
    s.far.driver.finishTransmit();
    s.expectClean();
}

TEST(MeshRadioOnModel, ADamagedFrameCountsAsAnErrorAndReceptionGoesOn) {
    Station s;
    // The frame still raises an event at the node, so the damage comes to light only when recvRaw
    // reads it: the call returns 0, counts one error and starts reception again.
    s.far_chip.spoil = kivra::Spoil::kPayload;
    uint8_t buf[255];
    s.radio.recvRaw(buf, sizeof(buf));
    std::vector<uint8_t> frame(30, 1);
    s.far.driver.startTransmit(frame.data(), frame.size());
    for (int i = 0; i < 2000 && !s.event(); i++) s.pass();
    ASSERT_TRUE(s.event());
    EXPECT_EQ(s.radio.recvRaw(buf, sizeof(buf)), 0);
    EXPECT_EQ(s.radio.getPacketsRecvErrors(), 1u);
    EXPECT_EQ(s.radio.getPacketsRecv(), 0u);
    EXPECT_TRUE(s.radio.isInRecvMode());
    EXPECT_EQ(s.node_chip.model->mode(), kivra::Sx1262Model::Mode::kRx);
    s.radio.idle();
    s.far.driver.finishTransmit();
    s.expectClean();
}

TEST(MeshRadioOnModel, TransmittingAFrame) {
    Station s;
    // 16 preamble symbols more than the 1446912 us of the 16-symbol reference case: 1446912 + 16 *
    // 4096 = 1512448 us, cut to 1512 ms.
    EXPECT_EQ(s.radio.getEstAirtimeFor(255), 1512u) << "SF8/62.5 with the 32-symbol preamble";
    uint8_t buf[255];
    s.radio.recvRaw(buf, sizeof(buf));
    std::vector<uint8_t> frame(60, 0xEE);
    ASSERT_TRUE(s.radio.startSendRaw(frame.data(), int(frame.size())));
    EXPECT_EQ(s.node_chip.model->mode(), kivra::Sx1262Model::Mode::kTx);
    for (int i = 0; i < 2000 && !s.radio.isSendComplete(); i++) s.pass();
    // The frame is counted as soon as isSendComplete has reported it; onSendFinished is still
    // needed to bring the chip to rest and to give the board its after-transmit call.
    EXPECT_EQ(s.radio.getPacketsSent(), 1u);
    ASSERT_EQ(s.node_chip.sent.size(), 1u);
    EXPECT_EQ(s.node_chip.sent[0].payload, frame);
    // Both sides drop the fraction: 124.25 symbols * 4096 us = 508928 us, which is 508 ms.
    EXPECT_EQ(s.node_chip.sent[0].airtime_us / 1000, s.radio.getEstAirtimeFor(60));
    s.radio.onSendFinished();
    EXPECT_TRUE(s.node_chip.model->atRest());
    EXPECT_EQ(s.board.before_tx, 1);
    EXPECT_EQ(s.board.after_tx, 1);
    s.radio.recvRaw(buf, sizeof(buf));
    EXPECT_EQ(s.node_chip.model->mode(), kivra::Sx1262Model::Mode::kRx) << "back to receiving";
    s.radio.idle();
    s.expectClean();
}

TEST(MeshRadioOnModel, TheChannelScanFindsAFrameOnAir) {
    Station s;
    uint8_t buf[255];
    s.radio.recvRaw(buf, sizeof(buf));
    s.radio.setCADEnabled(true);
    // With CAD enabled this call runs a channel scan, which takes the chip out of reception for a
    // moment.
    EXPECT_FALSE(s.radio.isReceiving());
    EXPECT_TRUE(s.radio.isInRecvMode()) << "re-armed after the scan";
    std::vector<uint8_t> frame(100, 2);
    s.far.driver.startTransmit(frame.data(), frame.size());
    // Preamble and header end after 44.25 symbols, about 181 ms, and the 100-byte frame lasts
    // about 714 ms, so 300 ms falls between the two.
    s.b.elapse(300000);  // well into the payload
    EXPECT_TRUE(s.radio.isReceiving());
    EXPECT_EQ(s.node_chip.model->mode(), kivra::Sx1262Model::Mode::kRx);
    s.radio.idle();
    // The far station's DIO1 marks the end of its transmission. finishTransmit has to wait for it,
    // or the frame would be cut off.
    for (int i = 0; i < 2000 && !s.far_chip.model->dio1(); i++) s.b.elapse(1000);
    s.far.driver.finishTransmit();
    s.expectClean();
}

TEST(MeshRadioOnModel, NoiseFloorFromTheChip) {
    Station s;
    uint8_t buf[255];
    s.radio.recvRaw(buf, sizeof(buf));
    // 64 turns take one sample each and the 65th computes the average.
    for (int i = 0; i < 65; i++) {
        s.radio.loop();
        s.pass();
    }
    EXPECT_EQ(s.radio.pollMillis(), -1) << "the pass is complete";
    EXPECT_LE(s.radio.getNoiseFloor(), -100);
    EXPECT_GE(s.radio.getNoiseFloor(), -120);
    s.radio.idle();
    s.expectClean();
}

TEST(MeshRadioOnModel, GainResetKeepsTheGainAndReceptionResumes) {
    Station s;
    ASSERT_TRUE(s.radio.getRxBoostedGainMode());
    uint8_t buf[255];
    s.radio.recvRaw(buf, sizeof(buf));
    // The reset leaves the radio idle; reception comes back only with the next recvRaw.
    s.radio.resetAGC();
    EXPECT_FALSE(s.radio.isInRecvMode());
    EXPECT_TRUE(s.radio.getRxBoostedGainMode()) << "boosted stays boosted";
    s.radio.recvRaw(buf, sizeof(buf));
    EXPECT_TRUE(s.radio.isInRecvMode());
    EXPECT_EQ(s.node_chip.model->mode(), kivra::Sx1262Model::Mode::kRx);

    EXPECT_TRUE(s.radio.setRxBoostedGainMode(false));
    s.radio.resetAGC();
    EXPECT_FALSE(s.radio.getRxBoostedGainMode());
    s.radio.idle();
    s.expectClean();
}

TEST(MeshRadioOnModel, SetParamsAppliesTheChannelAndThePreamble) {
    Station s;
    s.radio.setParams(869.525f, 125.0f, 9, 7);
    kivra::RadioReport r = s.node_chip.model->currentReport();
    // The float 869.525f is itself about 24 Hz higher, so this exact value depends on rounding on
    // the way to the chip.
    EXPECT_EQ(r.cfg.freq_hz, 869525000u);
    EXPECT_EQ(r.cfg.bw_code, sx126x::LORA_BW_125);
    EXPECT_EQ(r.cfg.sf, 9);
    // setParams was given the denominator 7 of 4/7, which the chip holds as code 3.
    EXPECT_EQ(r.cfg.cr, 3);
    EXPECT_EQ(r.cfg.preamble_symbols, 16) << "SF9 and above: 16 symbols";
    EXPECT_EQ(s.radio.getSpreadingFactor(), 9);
    s.radio.setParams(869.525f, 125.0f, 7, 5);
    // The preamble follows the spreading factor on every setParams, so going from SF9 back to SF7
    // must lengthen it again.
    EXPECT_EQ(s.node_chip.model->currentReport().cfg.preamble_symbols, 32);
    s.radio.powerOff();
    EXPECT_EQ(s.node_chip.model->mode(), kivra::Sx1262Model::Mode::kSleep);
    s.expectClean();
}

}  // namespace
