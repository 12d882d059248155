// The ether's virtual-time scheduler, driven by protocol-level fake stations in this process:
// time stays put while any station runs, jumps to the earliest event when all wait, delivers
// frames and verdicts at their exact simulated moments, and keeps the same order whatever
// order the stations' messages arrive in.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "FakeStation.h"
#include "kivra/EtherProtocol.h"
#include "quorrel/EtherControl.h"
#include "quorrel/EtherServer.h"
#include "quorrel/FixedLinks.h"
#include "quorrel/LoraInterference.h"
#include "quorrel/LoraMedium.h"
#include "quorrel/TimeCommands.h"
#include "quorrel/TopologyLinks.h"
#include "quorrel/TopologyLoader.h"

namespace {

namespace wire = kivra::wire;
using kivra::test::FakeStation;

class EtherVirtualTest : public ::testing::Test {
  protected:
    // world: a topology (TOML) instead of every station hearing every other.
    void start(uint32_t wait_for = 0, uint64_t stop_at_us = wire::kNever,
               const std::string &world = "") {
        quorrel::EtherServer::Options o;
        o.listen = "127.0.0.1:0";
        o.virtual_time = true;
        o.wait_for = wait_for;
        o.stop_at_us = stop_at_us;
        o.seed = 42;
        o.lookahead = lookahead;
        // No decision delay: in lock-step every report is in before time moves.
        std::unique_ptr<quorrel::LinkModel> links =
            std::make_unique<quorrel::FixedLinks>(quorrel::FixedLinks::Options{-70.0, 10.0});
        if (!world.empty()) {
            quorrel::TopologyResult r = quorrel::parseTopology(world, "world.toml");
            const auto *t = std::get_if<quorrel::Topology>(&r);
            ASSERT_NE(t, nullptr);
            links = std::make_unique<quorrel::TopologyLinks>(*t, 1);
        }
        auto medium = std::make_unique<quorrel::LoraMedium>(
            std::move(links),
            std::make_unique<quorrel::LoraInterference>(quorrel::LoraInterference::Options{}),
            quorrel::LoraMedium::Options{0});
        server = std::make_unique<quorrel::EtherServer>(o, std::move(medium));
        std::string error;
        ASSERT_TRUE(server->bind(&error)) << error;
        thread = std::thread([this] { server->run(); });
    }
    void TearDown() override {
        if (!server) return;
        server->stop();
        thread.join();
    }
    std::unique_ptr<FakeStation> station(int node) {
        return std::make_unique<FakeStation>(node, server->port());
    }

    // a and b in one place, c far away, all listening; a is to run at 1000, b at 1200, c at
    // 3000, and a has just been granted its moment.
    struct TwoPlaces {
        std::unique_ptr<FakeStation> a, b, c;
    };
    TwoPlaces startTwoPlaces();

    bool lookahead = true;  // the rules hold with and without it; these tests look at both
    std::unique_ptr<quorrel::EtherServer> server;
    std::thread thread;
};

TEST_F(EtherVirtualTest, JoinAckCarriesTheClockAndAPerNodeSeed) {
    start();
    auto a = station(1), b = station(2);
    const wire::JoinAck ack_a = a->join(), ack_b = b->join();
    EXPECT_EQ(ack_a.clock, wire::ClockMode::kVirtual);
    EXPECT_EQ(ack_a.sim_now_us, 0u);
    EXPECT_EQ(ack_a.rng_seed, quorrel::EtherServer::stationSeed(42, 1));
    EXPECT_EQ(ack_b.rng_seed, quorrel::EtherServer::stationSeed(42, 2));
    EXPECT_NE(ack_a.rng_seed, ack_b.rng_seed);
    EXPECT_NE(quorrel::EtherServer::stationSeed(43, 1), ack_a.rng_seed) << "the seed decides";
    EXPECT_EQ(ack_a.rtc_epoch_s, 1767225600);
}

TEST_F(EtherVirtualTest, TimeWaitsForTheLastStationToJoinAndThenForEveryRunningOne) {
    start(/*wait_for=*/2);
    auto a = station(1), b = station(2);
    a->join();
    a->wait(1000);
    // Had time moved with one station, the second would join later than 0.
    EXPECT_EQ(b->join().sim_now_us, 0u);
    // b runs from its join: a's moment must not come before b says it waits, and b's earlier
    // one comes first.
    b->wait(600);
    EXPECT_EQ(b->nextGrant(), std::optional<uint64_t>(600));
    b->wait(5000);
    EXPECT_EQ(a->nextGrant(), std::optional<uint64_t>(1000));
    a->wait(wire::kNever);
    EXPECT_EQ(b->nextGrant(), std::optional<uint64_t>(5000));
    EXPECT_EQ(server->now(), 5000u);
}

// Nodes 1 and 2 hear each other; node 3 is far out of reach of both.
constexpr const char *kTwoPlaces = R"(
[propagation]
model = "log-distance"
sigma_db = 0

[[node]]
id = 1
x_m = 0
y_m = 0
antenna_gain_dbi = 10

[[node]]
id = 2
x_m = 100
y_m = 0
antenna_gain_dbi = 10

[[node]]
id = 3
x_m = 1000000
y_m = 0
)";

EtherVirtualTest::TwoPlaces EtherVirtualTest::startTwoPlaces() {
    start(3, wire::kNever, kTwoPlaces);
    TwoPlaces p{station(1), station(2), station(3)};
    for (auto *s : {p.a.get(), p.b.get(), p.c.get()}) {
        s->join();
        s->radio(kivra::AirMode::kRx, 0);
    }
    p.a->wait(1000);
    p.b->wait(1200);
    p.c->wait(3000);
    EXPECT_EQ(p.a->nextGrant(), std::optional<uint64_t>(1000));
    return p;
}

TEST_F(EtherVirtualTest, AStationOutOfReachRunsAheadOneInReachDoesNot) {
    auto [a, b, c] = startTwoPlaces();
    if (HasFailure()) return;
    // While a runs at 1000, nothing can reach c before 3000: it runs there already. b, in a's
    // reach, must not run at 1200 before a is done with 1000.
    EXPECT_EQ(c->nextGrant(), std::optional<uint64_t>(3000));
    EXPECT_EQ(server->now(), 1000u);
    c->radio(kivra::AirMode::kIdle, 3000);
    c->wait(wire::kNever);
    a->radio(kivra::AirMode::kTx, 1000);
    a->transmit(1000, 20);
    a->wait(1000 + FakeStation::airtimeUs(20));
    // b gets a's frame at its start, which it would have missed had it run ahead to 1200.
    std::vector<wire::Message> before;
    EXPECT_EQ(b->nextGrant(&before), std::optional<uint64_t>(1000));
    ASSERT_EQ(before.size(), 1u);
    const auto *frame = std::get_if<wire::Frame>(&before[0]);
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->decodable);
    b->wait(1200);
    EXPECT_EQ(b->nextGrant(), std::optional<uint64_t>(1200));
    b->wait(wire::kNever);
    EXPECT_EQ(a->nextGrant(), std::optional<uint64_t>(1000 + FakeStation::airtimeUs(20)));
    a->wait(wire::kNever);
    const quorrel::EtherServer::Counters n = server->counters();
    EXPECT_GE(n.ahead_grants, 1u);
    EXPECT_EQ(n.ahead_late, 0u);
}

TEST_F(EtherVirtualTest, WithoutLookaheadEveryStationWaitsForTheEarlierMoments) {
    lookahead = false;
    auto [a, b, c] = startTwoPlaces();
    if (HasFailure()) return;
    a->wait(wire::kNever);
    EXPECT_EQ(b->nextGrant(), std::optional<uint64_t>(1200));
    b->wait(wire::kNever);
    EXPECT_EQ(c->nextGrant(), std::optional<uint64_t>(3000));
    EXPECT_EQ(server->now(), 3000u);
    EXPECT_EQ(server->counters().ahead_grants, 0u);
}

TEST_F(EtherVirtualTest, AFrameOnAirHoldsItsReceiversUntilItsVerdict) {
    start(3, wire::kNever, kTwoPlaces);
    auto a = station(1), b = station(2), c = station(3);
    for (auto *s : {a.get(), b.get(), c.get()}) {
        s->join();
        s->radio(kivra::AirMode::kRx, 0);
    }
    b->wait(wire::kNever);
    a->wait(1000);
    c->wait(1000);
    ASSERT_EQ(a->nextGrant(), std::optional<uint64_t>(1000));
    ASSERT_EQ(c->nextGrant(), std::optional<uint64_t>(1000));
    a->radio(kivra::AirMode::kTx, 1000);
    a->transmit(1000, 20);
    const uint64_t end = 1000 + FakeStation::airtimeUs(20);
    // The sender has nothing to do at its frame's end: only the verdict falls due then.
    a->wait(wire::kNever);
    c->wait(2000);
    ASSERT_EQ(b->nextGrant(), std::optional<uint64_t>(1000));
    // While c (out of everyone's reach) runs at 2000, b must not run ahead past a's verdict.
    ASSERT_EQ(c->nextGrant(), std::optional<uint64_t>(2000));
    b->wait(end + 5000);
    // c stays running until the ether has taken b's report (its answers come in order).
    auto probe = station(99);
    probe->sendRaw(wire::StatsRequest{7});
    ASSERT_TRUE(probe->receiveAny().has_value());
    c->wait(wire::kNever);
    std::vector<wire::Message> before;
    EXPECT_EQ(b->nextGrant(&before), std::optional<uint64_t>(end));
    ASSERT_EQ(before.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<wire::FrameEnd>(before[0]));
    b->wait(end + 5000);
    EXPECT_EQ(b->nextGrant(), std::optional<uint64_t>(end + 5000));
    EXPECT_EQ(server->counters().ahead_late, 0u);
}

TEST_F(EtherVirtualTest, AJoinWaitsForTimeToCatchUpWithStationsAhead) {
    start(2, wire::kNever, kTwoPlaces);
    auto a = station(1), c = station(3);
    a->join();
    c->join();
    a->radio(kivra::AirMode::kRx, 0);
    c->radio(kivra::AirMode::kRx, 0);
    a->wait(1000);
    c->wait(3000);
    ASSERT_EQ(a->nextGrant(), std::optional<uint64_t>(1000));
    ASSERT_EQ(c->nextGrant(), std::optional<uint64_t>(3000));
    // A newcomer could reach c in its past if it joined at 1000: it joins once time has
    // caught up with c.
    auto b = station(2);
    c->wait(wire::kNever);
    a->wait(wire::kNever);
    EXPECT_EQ(b->join().sim_now_us, 3000u);
}

TEST_F(EtherVirtualTest, AStationWhoseProcessEndedWithoutLeavingIsDroppedAtOnce) {
    // The station time-out (30 s) is longer than a fake station waits for a grant (20 s):
    // only the host's "port unreachable" can let time go on in this test.
    start(/*wait_for=*/2);
    auto a = station(1), b = station(2);
    a->join();
    b->join();
    a->wait(1000);
    b->wait(500);
    ASSERT_EQ(b->nextGrant(), std::optional<uint64_t>(500));
    b.reset();  // its socket closes while it holds time: no LEAVE, nothing more from it
    EXPECT_EQ(a->nextGrant(), std::optional<uint64_t>(1000));
    EXPECT_EQ(server->counters().expired, 1u);
}

TEST_F(EtherVirtualTest, FramesAndVerdictsArriveAtTheirExactMoments) {
    start(2);
    auto tx = station(1), rx = station(2);
    tx->join();
    rx->join();
    rx->radio(kivra::AirMode::kRx, 0);
    rx->wait(wire::kNever);
    tx->radio(kivra::AirMode::kIdle, 0);
    tx->wait(2000);
    ASSERT_EQ(tx->nextGrant(), std::optional<uint64_t>(2000));
    tx->radio(kivra::AirMode::kTx, 2000);
    tx->transmit(2000, 20);
    const uint64_t end = 2000 + FakeStation::airtimeUs(20);
    tx->wait(end);

    std::vector<wire::Message> at_start, at_end;
    EXPECT_EQ(rx->nextGrant(&at_start), std::optional<uint64_t>(2000));
    ASSERT_EQ(at_start.size(), 1u);
    const auto *frame = std::get_if<wire::Frame>(&at_start[0]);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->start_mono_us, 2000u);
    EXPECT_EQ(frame->age_us, 0u);
    EXPECT_TRUE(frame->decodable);
    rx->wait(wire::kNever);

    // The transmitter's end and the receiver's verdict fall on the same moment.
    EXPECT_EQ(tx->nextGrant(), std::optional<uint64_t>(end));
    tx->radio(kivra::AirMode::kIdle, end);
    tx->wait(wire::kNever);
    EXPECT_EQ(rx->nextGrant(&at_end), std::optional<uint64_t>(end));
    ASSERT_EQ(at_end.size(), 1u);
    const auto *verdict = std::get_if<wire::FrameEnd>(&at_end[0]);
    ASSERT_NE(verdict, nullptr);
    EXPECT_EQ(verdict->spoil, kivra::Spoil::kNone);
    EXPECT_EQ(server->counters().verdicts_after[0], 1u) << "no verdict is late";
}

TEST_F(EtherVirtualTest, SameMomentTransmissionsAreNumberedByNodeNotByArrival) {
    start(3);
    auto a = station(1), b = station(2), rx = station(3);
    a->join();
    b->join();
    rx->join();
    rx->radio(kivra::AirMode::kRx, 0);
    rx->wait(wire::kNever);
    a->wait(500);
    b->wait(500);
    ASSERT_EQ(a->nextGrant(), std::optional<uint64_t>(500));
    ASSERT_EQ(b->nextGrant(), std::optional<uint64_t>(500));
    // Node 2 reports its frame first; node 1's frame still gets the lower number.
    b->transmit(500, 10);
    b->wait(wire::kNever);
    a->transmit(500, 30);
    a->wait(wire::kNever);
    std::vector<wire::Message> frames;
    EXPECT_EQ(rx->nextGrant(&frames), std::optional<uint64_t>(500));
    ASSERT_EQ(frames.size(), 2u);
    const auto *first = std::get_if<wire::Frame>(&frames[0]);
    const auto *second = std::get_if<wire::Frame>(&frames[1]);
    ASSERT_TRUE(first != nullptr && second != nullptr);
    EXPECT_EQ(first->tx_node, 1);
    EXPECT_LT(first->frame_id, second->frame_id);
}

TEST_F(EtherVirtualTest, OutsideInputRunsAStationAtTheCurrentMoment) {
    start(2);
    auto a = station(1), b = station(2);
    a->join();
    b->join();
    a->wait(wire::kNever);
    b->wait(700);
    ASSERT_EQ(b->nextGrant(), std::optional<uint64_t>(700));
    b->wait(wire::kNever);
    a->wake();
    EXPECT_EQ(a->nextGrant(), std::optional<uint64_t>(700));
}

TEST_F(EtherVirtualTest, AStationThatLeavesNoLongerHoldsTimeBack) {
    start(2);
    auto a = station(1), b = station(2);
    a->join();
    b->join();
    b->wait(300);
    a->leave();  // it never waited
    EXPECT_EQ(b->nextGrant(), std::optional<uint64_t>(300));
}

TEST_F(EtherVirtualTest, ControlPausesStepsAndRunsUntilAMoment) {
    start(1);
    server->pause();
    auto a = station(1);
    a->join();
    a->wait(100);
    server->step();
    EXPECT_EQ(a->nextGrant(), std::optional<uint64_t>(100));
    a->wait(250);
    EXPECT_EQ(server->waitPaused(), 100u) << "a step handles one moment";
    server->runUntil(1000);
    EXPECT_EQ(a->nextGrant(), std::optional<uint64_t>(250));
    a->wait(5000);
    // Nothing falls due before 1000: time stops exactly there.
    EXPECT_EQ(server->waitPaused(), 1000u);
    EXPECT_TRUE(server->paused());
    server->resume();
    EXPECT_EQ(a->nextGrant(), std::optional<uint64_t>(5000));
}

TEST_F(EtherVirtualTest, TimeCommandsOfTheControlInterface) {
    start(1);
    quorrel::EtherControl control(*server);
    quorrel::addTimeCommands(control, *server);
    auto answer = [&](const std::string &line) {
        return nlohmann::json::parse(control.handle(line, server->now()));
    };
    EXPECT_EQ(answer(R"({"cmd":"pause"})")["paused"], true);
    auto a = station(1);
    a->join();
    a->wait(2000000);
    EXPECT_EQ(answer(R"({"cmd":"go","seconds":0.5})")["ok"], true);
    EXPECT_EQ(server->waitPaused(), 500000u);
    const nlohmann::json t = answer(R"({"cmd":"time"})");
    EXPECT_EQ(t["now_us"], 500000u);
    EXPECT_EQ(t["clock"], "virtual");
    EXPECT_EQ(t["speed"], "max");
    struct Refused {
        const char *line;
    } refused[] = {{R"({"cmd":"until","t_s":0.1})"},
                   {R"({"cmd":"go","seconds":-1})"},
                   {R"({"cmd":"speed","speed":0})"},
                   {R"({"cmd":"speed","speed":"fast"})"}};
    for (const Refused &r : refused) EXPECT_EQ(answer(r.line)["ok"], false) << r.line;
    EXPECT_EQ(answer(R"({"cmd":"speed","speed":"max"})")["speed"], "max");
    EXPECT_EQ(answer(R"({"cmd":"until","t_s":3})")["ok"], true);
    EXPECT_EQ(a->nextGrant(), std::optional<uint64_t>(2000000));
    a->wait(wire::kNever);
    EXPECT_EQ(server->waitPaused(), 3000000u);
}

TEST_F(EtherVirtualTest, TheRunEndsAtItsStopTime) {
    start(1, /*stop_at_us=*/2000);
    auto a = station(1);
    a->join();
    a->wait(1500);
    ASSERT_EQ(a->nextGrant(), std::optional<uint64_t>(1500));
    a->wait(2500);
    thread.join();  // run() returns by itself
    EXPECT_EQ(server->now(), 2000u);
    server.reset();
}

}  // namespace
