// Stations exchanging frames through an in-process ether on loopback: delivery and its timing,
// half duplex, collisions, configuration mismatches, malformed datagrams, time-outs and re-joins.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "StationNode.h"
#include "kivra/EtherProtocol.h"
#include "quorrel/EtherServer.h"
#include "quorrel/LoraMedium.h"

namespace {

using namespace kivra;
using namespace kivra::test;

constexpr double kRssiDbm = -73.5;
constexpr double kSnrDb = 6.25;

// A fast profile for most tests: SF7 / 250 kHz.
LoraSetup fastSetup() {
    LoraSetup s;
    s.freq_hz = 869618000;
    s.sf = 7;
    s.bw_code = 0x05;
    s.preamble = 16;
    // DIO1 for completions only, so that a rise means the end of an operation.
    s.dio1_mask = sx::kIrqTxDone | sx::kIrqRxDone | sx::kIrqCadDone | sx::kIrqTimeout;
    return s;
}

class EtherStationTest : public ::testing::Test {
  protected:
    void SetUp() override { startEther(0); }
    void TearDown() override {
        nodes.clear();
        stopEther();
    }

    // The heartbeat interval defaults to a third of the station timeout, as in the daemon.
    void startEther(uint16_t port, uint32_t station_timeout_ms = 5000, uint16_t heartbeat_ms = 0) {
        quorrel::EtherServer::Options o;
        o.listen = "127.0.0.1:" + std::to_string(port);
        o.station_timeout_ms = station_timeout_ms;
        o.heartbeat_ms = heartbeat_ms != 0
                             ? heartbeat_ms
                             : uint16_t(std::min<uint32_t>(o.heartbeat_ms, station_timeout_ms / 3));
        server = std::make_unique<quorrel::EtherServer>(
            o, quorrel::LoraMedium::allHearAll(kRssiDbm, kSnrDb));
        std::string error;
        ASSERT_TRUE(server->bind(&error)) << error;
        ether_port = server->port();
        thread = std::thread([this] { server->run(); });
    }
    void stopEther() {
        if (!server) return;
        server->stop();
        thread.join();
        server.reset();
    }

    StationNode &addNode(int id, const LoraSetup &setup) {
        std::unique_ptr<StationNode> n = StationNode::join(id, ether_port);
        EXPECT_NE(n, nullptr);
        n->chip().configure(setup);
        nodes.push_back(std::move(n));
        return *nodes.back();
    }

    // Each node ends in standby, at rest, having never upset its chip.
    void expectCleanEnd() {
        for (auto &n : nodes) {
            n->chip().standby();
            EXPECT_TRUE(n->atRest());
            EXPECT_EQ(n->violations(), 0u) << n->violationText();
        }
    }

    std::unique_ptr<quorrel::EtherServer> server;
    std::thread thread;
    uint16_t ether_port = 0;
    std::vector<std::unique_ptr<StationNode>> nodes;
};

TEST_F(EtherStationTest, FrameReachesTheOtherStationOnTime) {
    LoraSetup s;  // the node's own profile: 869.618 MHz, SF8, 62.5 kHz, preamble 16
    s.freq_hz = 869618000;
    s.dio1_mask = sx::kIrqRxDone | sx::kIrqTxDone;
    StationNode &a = addNode(1, s);
    StationNode &b = addNode(2, s);
    b.chip().receive();
    sleepMs(20);
    std::vector<uint8_t> payload;
    for (int i = 0; i < 20; ++i) payload.push_back(uint8_t(i * 7 + 1));
    a.chip().transmit(payload);
    const uint64_t toa = airtimeUs(s, payload.size());
    ASSERT_TRUE(b.waitRises(1, int(toa / 1000) + 500));
    ASSERT_TRUE(a.waitRises(1, 500));  // TxDone
    sleepMs(50);
    EXPECT_EQ(b.rises(), 1);
    // The chip raises RxDone once the end of air has passed and the medium's verdict (sent just
    // after it) has arrived; how soon is a matter of scheduling, measured by the benchmarks. The
    // bound here only tells the verdict from the chip's 100 ms wait for a missing one.
    const uint64_t end_of_air = a.lastTxStartUs() + toa;
    const uint64_t rx_done = b.station().withModel([](Sx1262Model &m) { return m.lastRxDoneUs(); });
    const int64_t lateness_us = int64_t(rx_done) - int64_t(end_of_air);
    EXPECT_GE(lateness_us, 0);
    EXPECT_LT(lateness_us, 50000) << "receive-done " << lateness_us << " us after the end of air";
    EXPECT_GE(b.lastRiseUs(), rx_done);
    EXPECT_LT(b.lastRiseUs(), rx_done + 50000);
    EXPECT_EQ(b.chip().irq(), sx::kIrqPreambleDetected | sx::kIrqHeaderValid | sx::kIrqRxDone);
    const auto [len, ptr] = b.chip().rxBufferStatus();
    ASSERT_EQ(len, payload.size());
    EXPECT_EQ(b.chip().readBuffer(ptr, len), payload);
    const std::vector<uint8_t> ps = b.chip().packetStatus();
    EXPECT_EQ(ps[0], 147);  // -73.5 dBm as -RssiPkt/2
    EXPECT_EQ(ps[1], 25);   // +6.25 dB as SnrPkt/4
    EXPECT_EQ(a.chip().irq(), sx::kIrqTxDone);
    expectCleanEnd();
}

TEST_F(EtherStationTest, ATransmittingStationHearsNothing) {
    const LoraSetup s = fastSetup();
    StationNode &a = addNode(1, s);
    StationNode &b = addNode(2, s);
    b.chip().transmit(std::vector<uint8_t>(200, 0x55));  // about 160 ms
    sleepMs(10);
    a.chip().transmit(std::vector<uint8_t>(20, 0x66));
    ASSERT_TRUE(b.waitRises(1, 1000));
    sleepMs(100);
    EXPECT_EQ(b.chip().irq(), sx::kIrqTxDone);  // no preamble, no header, no RX-done
    expectCleanEnd();
}

TEST_F(EtherStationTest, OverlappingFramesAreBothLost) {
    const LoraSetup s = fastSetup();
    StationNode &a = addNode(1, s);
    StationNode &b = addNode(2, s);
    StationNode &c = addNode(3, s);
    c.chip().receive();
    sleepMs(20);
    a.chip().transmit(std::vector<uint8_t>(50, 0xA1));
    sleepMs(3);
    b.chip().transmit(std::vector<uint8_t>(50, 0xB2));
    sleepMs(int(airtimeUs(s, 50) / 1000) + 150);
    const uint16_t irq = c.chip().irq();
    EXPECT_FALSE((irq & sx::kIrqRxDone) != 0 && (irq & sx::kIrqCrcErr) == 0)
        << "irq " << std::hex << irq;
    // The same frames one after the other arrive intact.
    c.chip().clearIrq(0xFFFF);
    a.chip().transmit(std::vector<uint8_t>(50, 0xA1));
    ASSERT_TRUE(waitFor([&] { return (c.chip().irq() & sx::kIrqRxDone) != 0; }, 500));
    EXPECT_EQ(c.chip().irq() & (sx::kIrqRxDone | sx::kIrqCrcErr), sx::kIrqRxDone);
    expectCleanEnd();
}

TEST_F(EtherStationTest, AReceiverWithOtherSettingsHearsNothing) {
    struct Case {
        const char *name;
        void (*change)(LoraSetup &);
        bool energy_on_channel;
    };
    const Case cases[] = {
        {"spreading factor", [](LoraSetup &s) { s.sf = 8; }, true},
        {"sync word", [](LoraSetup &s) { s.sync_word = 0x34; }, true},
        {"IQ polarity", [](LoraSetup &s) { s.iq_inverted = true; }, true},
        {"bandwidth", [](LoraSetup &s) { s.bw_code = 0x04; }, true},
        {"frequency", [](LoraSetup &s) { s.freq_hz += 1000000; }, false},
    };
    const LoraSetup s = fastSetup();
    StationNode &a = addNode(1, s);
    int id = 10;
    for (const Case &c : cases) {
        LoraSetup other = s;
        c.change(other);
        StationNode &b = addNode(id++, other);
        b.chip().receive();
        sleepMs(20);
        a.chip().transmit(std::vector<uint8_t>(30, 0x42));
        sleepMs(8);
        const uint8_t rssi_raw = b.chip().rssiInst();
        sleepMs(int(airtimeUs(s, 30) / 1000) + 100);
        EXPECT_EQ(b.chip().irq(), 0) << c.name;
        if (c.energy_on_channel)
            EXPECT_EQ(rssi_raw, 147) << c.name;
        else
            EXPECT_GT(rssi_raw, 200) << c.name;  // only noise
        a.chip().clearIrq(0xFFFF);
    }
    expectCleanEnd();
}

TEST_F(EtherStationTest, CadSeesAFrameOnAir) {
    const LoraSetup s = fastSetup();
    StationNode &a = addNode(1, s);
    StationNode &b = addNode(2, s);
    sleepMs(10);
    a.chip().transmit(std::vector<uint8_t>(100, 1));
    sleepMs(5);
    b.chip().cmd({sx::kSetCadParams, 0x03, 0x18, 0x0A, 0x00, 0, 0, 0});
    b.chip().cmd({sx::kSetCad});
    sleepMs(30);
    EXPECT_EQ(b.chip().irq(), sx::kIrqCadDone | sx::kIrqCadDetected);
    sleepMs(100);
    b.chip().clearIrq(0xFFFF);
    b.chip().cmd({sx::kSetCad});
    sleepMs(30);
    EXPECT_EQ(b.chip().irq(), sx::kIrqCadDone);
    expectCleanEnd();
}

TEST_F(EtherStationTest, MalformedDatagramsAreDroppedAndCounted) {
    const LoraSetup s = fastSetup();
    StationNode &a = addNode(1, s);
    StationNode &b = addNode(2, s);
    RawSocket raw;
    wire::Frame not_for_the_ether;
    uint8_t buf[wire::kMaxDatagram];
    const size_t frame_len = wire::encode(not_for_the_ether, buf, sizeof buf);
    const std::vector<std::vector<uint8_t>> junk = {
        {},                                          // empty
        {0x09, 0x01, 1, 0, 0, 0},                    // another version
        {wire::kVersion, 0x01, 1, 0},                // truncated join
        {wire::kVersion, 0x77},                      // unknown type
        std::vector<uint8_t>(buf, buf + frame_len),  // a message only the ether sends
        std::vector<uint8_t>(1200, 0xFF),            // noise
    };
    const uint64_t before = server->counters().malformed;
    for (const auto &d : junk) raw.sendTo(ether_port, d);
    ASSERT_TRUE(waitFor([&] { return server->counters().malformed == before + junk.size(); }, 1000))
        << server->counters().malformed;
    // Still serving.
    b.chip().receive();
    sleepMs(20);
    a.chip().transmit({1, 2, 3});
    EXPECT_TRUE(b.waitRises(1, 500));
    raw.sendTo(ether_port, [] {
        uint8_t out[wire::kMaxDatagram];
        const size_t n = wire::encode(wire::StatsRequest{77}, out, sizeof out);
        return std::vector<uint8_t>(out, out + n);
    }());
    const std::vector<uint8_t> reply = raw.receive();
    const std::optional<wire::Message> m = wire::decode(reply.data(), reply.size());
    ASSERT_TRUE(m && std::holds_alternative<wire::Stats>(*m));
    EXPECT_EQ(std::get<wire::Stats>(*m).cookie, 77u);
    EXPECT_EQ(std::get<wire::Stats>(*m).malformed, before + junk.size());
    EXPECT_EQ(std::get<wire::Stats>(*m).stations, 2u);
    expectCleanEnd();
}

TEST_F(EtherStationTest, ASilentStationIsForgotten) {
    stopEther();
    startEther(0, 600);
    RawSocket raw;
    uint8_t out[wire::kMaxDatagram];
    const size_t n = wire::encode(wire::Join{42, 4242, 0}, out, sizeof out);
    raw.sendTo(ether_port, std::vector<uint8_t>(out, out + n));
    const std::optional<wire::Message> ack = [&] {
        const std::vector<uint8_t> r = raw.receive();
        return wire::decode(r.data(), r.size());
    }();
    ASSERT_TRUE(ack && std::holds_alternative<wire::JoinAck>(*ack));
    EXPECT_TRUE(waitFor([&] { return server->counters().stations == 1; }, 500));
    EXPECT_TRUE(waitFor(
        [&] { return server->counters().expired == 1 && server->counters().stations == 0; }, 2000));
}

TEST_F(EtherStationTest, AStationThatLeavesIsForgottenAtOnce) {
    StationNode &a = addNode(1, fastSetup());
    addNode(2, fastSetup());
    ASSERT_TRUE(waitFor([&] { return server->counters().stations == 2; }, 500));
    a.station().shutdown();
    EXPECT_TRUE(waitFor([&] { return server->counters().stations == 1; }, 500));
    EXPECT_EQ(server->counters().expired, 0u);
}

TEST_F(EtherStationTest, StationsJoinAgainAfterTheEtherRestarts) {
    const LoraSetup s = fastSetup();
    StationNode &a = addNode(1, s);
    StationNode &b = addNode(2, s);
    b.chip().receive();
    const uint16_t port = ether_port;
    stopEther();
    sleepMs(300);
    startEther(port);
    ASSERT_TRUE(waitFor([&] { return a.station().joins() >= 2 && b.station().joins() >= 2; }, 4000))
        << a.station().joins() << " " << b.station().joins();
    sleepMs(20);
    a.chip().transmit({9, 8, 7, 6});
    ASSERT_TRUE(b.waitRises(1, 500));  // b's receiver state was re-announced on the re-join
    const auto [len, ptr] = b.chip().rxBufferStatus();
    EXPECT_EQ(b.chip().readBuffer(ptr, len), (std::vector<uint8_t>{9, 8, 7, 6}));
    expectCleanEnd();
}

// With heartbeats a minute apart, only the host's refusal of what the station sent while no
// ether listened can make it look for the new one before the next heartbeat.
TEST_F(EtherStationTest, AStationRefusedWhileTheEtherIsAwayJoinsAgainWhenItIsBack) {
    stopEther();
    startEther(0, 180000, 60000);
    const LoraSetup s = fastSetup();
    StationNode &a = addNode(1, s);
    StationNode &b = addNode(2, s);
    b.chip().receive();
    const uint16_t port = ether_port;
    stopEther();
    a.chip().receive();  // a radio report into the void
    ASSERT_TRUE(waitFor([&] { return !a.station().joined(); }, 20000));
    EXPECT_TRUE(b.station().joined());  // it sent nothing: it cannot know yet
    startEther(port, 180000, 60000);
    ASSERT_TRUE(waitFor([&] { return a.station().joins() >= 2; }, 20000));
    EXPECT_EQ(b.station().joins(), 1u);
    b.chip().standby();
    b.chip().receive();  // its report meets the new ether, which asks it to join
    ASSERT_TRUE(waitFor([&] { return b.station().joins() >= 2; }, 20000));
    sleepMs(20);
    b.chip().transmit({1, 2, 3});
    ASSERT_TRUE(a.waitRises(1, 500));  // a's receiver state was announced on its re-join
    const auto [len, ptr] = a.chip().rxBufferStatus();
    EXPECT_EQ(a.chip().readBuffer(ptr, len), (std::vector<uint8_t>{1, 2, 3}));
    expectCleanEnd();
}

TEST_F(EtherStationTest, AStationThatStopsTransmittingCutsTheFrame) {
    const LoraSetup s = fastSetup();
    StationNode &a = addNode(1, s);
    StationNode &b = addNode(2, s);
    b.chip().receive();
    sleepMs(20);
    a.chip().transmit(std::vector<uint8_t>(200, 3));
    sleepMs(40);  // past the header
    a.chip().standby();
    sleepMs(int(airtimeUs(s, 200) / 1000) + 50);
    // The receiver demodulates to the announced end and finds the payload damaged.
    EXPECT_EQ(b.chip().irq(),
              sx::kIrqPreambleDetected | sx::kIrqHeaderValid | sx::kIrqRxDone | sx::kIrqCrcErr);
    expectCleanEnd();
}

// Holds the station thread in its pin callback at PreambleDetected, as a busy host would, and
// makes the node's SPI read of the IRQ status (the host's side) come only once the verdict is
// waiting unread in the socket and the chip's wait for it has run out on the clock.
struct HeldStation {
    quorrel::EtherServer *server = nullptr;
    StationNode *node = nullptr;
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    uint16_t irq_seen = 0;

    static void onPin(void *ctx, int pin, int level) {
        auto *self = static_cast<HeldStation *>(ctx);
        if (pin != 1 || level != 1 || self->held.exchange(true)) return;
        // The ether has sent its verdict after the end of air (loopback: it is in our socket
        // now) ...
        waitFor([&] { return self->server->counters().verdicts >= 1; }, 5000);
        // ... and the chip's 100 ms wait for it after the end of air has run out on the clock.
        const uint64_t after_end = monoNowUs();
        waitFor([&] { return monoNowUs() > after_end + 100000; }, 5000);
        self->irq_seen = self->node->chip().irq();
        self->released = true;
    }
};

TEST_F(EtherStationTest, AVerdictWaitingInTheSocketIsTakenBeforeItsTimeOutOnTheHostSide) {
    LoraSetup s = fastSetup();
    s.dio1_mask = sx::kIrqPreambleDetected | sx::kIrqRxDone | sx::kIrqTxDone;
    StationNode &a = addNode(1, s);
    StationNode &b = addNode(2, s);
    HeldStation held;
    held.server = server.get();
    held.node = &b;
    b.station().setPinCallback(&HeldStation::onPin, &held);
    const uint64_t before = server->counters().datagrams;
    b.chip().receive();
    // The ether must know b listens before the frame starts (its RADIO_STATE).
    ASSERT_TRUE(waitFor([&] { return server->counters().datagrams > before; }, 5000));
    const std::vector<uint8_t> payload{1, 2, 3, 4, 5, 6, 7, 8};
    a.chip().transmit(payload);
    ASSERT_TRUE(waitFor([&] { return held.released.load(); }, 10000));
    EXPECT_EQ(held.irq_seen, sx::kIrqPreambleDetected | sx::kIrqHeaderValid | sx::kIrqRxDone);
    const ChipCounters c = b.station().withModel([](Sx1262Model &m) { return m.counters(); });
    EXPECT_EQ(c.rx_done, 1u);
    EXPECT_EQ(c.dropped_verdict_late, 0u);
    EXPECT_EQ(c.verdicts_unknown, 0u);
    const auto [len, ptr] = b.chip().rxBufferStatus();
    EXPECT_EQ(b.chip().readBuffer(ptr, len), payload);
    expectCleanEnd();
}

}  // namespace
