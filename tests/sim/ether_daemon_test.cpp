// The real `ether` program: its command line, and stations exchanging frames through it across
// a restart of the daemon.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "EtherProcess.h"
#include "StationNode.h"

namespace {

using namespace kivra;
using namespace kivra::test;

TEST(EtherDaemon, HelpNamesTheOptions) {
    EtherProcess p({"--help"});
    const std::string text = p.readAll();
    EXPECT_EQ(p.wait(), 0);
    for (const char *option : {"--listen", "--rssi-dbm", "--snr-db", "--station-timeout-ms"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
}

TEST(EtherDaemon, RefusesABadListenAddress) {
    // A usage error, found before anything starts.
    EtherProcess p({"--listen", "nowhere"});
    const std::string text = p.readAll();
    EXPECT_EQ(p.wait(), 2);
    EXPECT_NE(text.find("--listen: malformed address 'nowhere'"), std::string::npos) << text;
}

void exchange(StationNode &a, StationNode &b, const std::vector<uint8_t> &payload) {
    b.chip().clearIrq(0xFFFF);
    b.chip().receive();
    sleepMs(20);
    a.chip().transmit(payload);
    ASSERT_TRUE(waitFor([&] { return (b.chip().irq() & sx::kIrqRxDone) != 0; }, 1000));
    const auto [len, ptr] = b.chip().rxBufferStatus();
    EXPECT_EQ(b.chip().readBuffer(ptr, len), payload);
}

TEST(EtherDaemon, CarriesFramesWithItsRssiAndSnrAndSurvivesARestart) {
    auto ether = std::make_unique<EtherProcess>(std::vector<std::string>{
        "--listen", "127.0.0.1:0", "--rssi-dbm", "-91", "--snr-db", "-2.5"});
    const uint16_t port = ether->port();
    ASSERT_NE(port, 0);
    LoraSetup s;
    s.sf = 7;
    s.bw_code = 0x05;
    std::unique_ptr<StationNode> a = StationNode::join(1, port);
    std::unique_ptr<StationNode> b = StationNode::join(2, port);
    ASSERT_TRUE(a && b);
    a->chip().configure(s);
    b->chip().configure(s);
    exchange(*a, *b, {1, 2, 3, 4, 5});
    const std::vector<uint8_t> ps = b->chip().packetStatus();
    EXPECT_EQ(ps[0], 182);   // -91 dBm
    EXPECT_EQ(ps[1], 0xF6);  // -2.5 dB, two's complement
    EXPECT_EQ(ether->wait(SIGTERM), 0);
    // Radio reports while no ether listens: refused, so both look for the next one at once
    // (an idle station finds it with its next heartbeat, 10 s apart by default).
    for (StationNode *n : {a.get(), b.get()}) {
        n->chip().receive();
        n->chip().standby();
    }
    ASSERT_TRUE(waitFor([&] { return !a->station().joined() && !b->station().joined(); }, 4000));

    ether = std::make_unique<EtherProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port)});
    ASSERT_EQ(ether->port(), port);
    ASSERT_TRUE(
        waitFor([&] { return a->station().joins() >= 2 && b->station().joins() >= 2; }, 4000));
    exchange(*b, *a, {6, 7, 8});
    EXPECT_EQ(a->violations(), 0u) << a->violationText();
    EXPECT_EQ(b->violations(), 0u) << b->violationText();
}

}  // namespace
