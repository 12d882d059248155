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

namespace {

namespace wire = kivra::wire;
using kivra::test::FakeStation;

class EtherVirtualTest : public ::testing::Test {
  protected:
    void start(uint32_t wait_for = 0, uint64_t stop_at_us = wire::kNever) {
        quorrel::EtherServer::Options o;
        o.listen = "127.0.0.1:0";
        o.virtual_time = true;
        o.wait_for = wait_for;
        o.stop_at_us = stop_at_us;
        o.seed = 42;
        // No decision delay: in lock-step every report is in before time moves.
        auto medium = std::make_unique<quorrel::LoraMedium>(
            std::make_unique<quorrel::FixedLinks>(quorrel::FixedLinks::Options{-70.0, 10.0}),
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
