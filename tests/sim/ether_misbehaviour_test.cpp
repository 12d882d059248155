// A station that misbehaves must not hurt the others: its new frame cuts its own frame still on
// air, its transmissions are rate-limited, its queue in virtual time is bounded, and joins and
// heartbeats are answered ahead of the radio work that arrived with them. The server runs
// in-process; what it sends is caught, or read from loopback sockets where the order on the
// socket is the point.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FakeStation.h"
#include "kivra/EtherProtocol.h"
#include "quorrel/EtherServer.h"
#include "quorrel/LoraMedium.h"

namespace {

namespace wire = kivra::wire;
using kivra::test::FakeStation;

constexpr uint64_t kT0 = 1000000000;  // the servers' clock when the tests begin

sockaddr_in stationAddress(int node) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(40000 + node));
    return a;
}

class Recorder : public quorrel::DecisionObserver {
  public:
    void decided(const quorrel::Decision &d) override { decisions.push_back(d); }
    std::vector<quorrel::Decision> decisions;
};

// An unbound server fed datagrams by hand, on a clock the test sets.
class Bench {
  public:
    explicit Bench(quorrel::EtherServer::Options o = {}) {
        server =
            std::make_unique<quorrel::EtherServer>(o, quorrel::LoraMedium::allHearAll(-80.0, 8.0));
        server->addObserver(&recorder);
        server->setSentHook([this](const sockaddr_in &to, const uint8_t *d, size_t n) {
            if (auto m = wire::decode(d, n)) sent.push_back({ntohs(to.sin_port) - 40000, *m});
        });
    }
    void feed(int node, const wire::Message &m, uint64_t now_us) {
        uint8_t buf[wire::kMaxDatagram];
        const size_t n = wire::encode(m, buf, sizeof buf);
        server->process(buf, n, stationAddress(node), now_us);
    }
    void join(int node, uint64_t now_us) {
        feed(node, wire::Join{node, session(node), now_us}, now_us);
    }
    void listen(int node, uint64_t now_us) {
        wire::RadioState s{node, session(node), 0, now_us, {}};
        s.report.mode = kivra::AirMode::kRx;
        s.report.cfg = FakeStation::config();
        feed(node, s, now_us);
    }
    void transmit(int node, uint32_t seq, uint64_t start_us, size_t len, uint64_t now_us) {
        wire::TxStart t;
        t.node_id = node;
        t.session = session(node);
        t.seq = seq;
        t.start_mono_us = start_us;
        t.age_us = uint32_t(now_us - start_us);
        t.tx_power_dbm = 14;
        t.cfg = FakeStation::config();
        t.payload.assign(len, 0x42);
        t.cfg.payload_len = uint8_t(len);
        feed(node, t, now_us);
    }
    static uint64_t session(int node) { return 7000 + uint64_t(node); }
    template <class T>
    std::vector<T> sentTo(int node) const {
        std::vector<T> out;
        for (const auto &[to, m] : sent)
            if (to == node)
                if (const auto *x = std::get_if<T>(&m)) out.push_back(*x);
        return out;
    }

    std::unique_ptr<quorrel::EtherServer> server;
    Recorder recorder;
    std::vector<std::pair<int, wire::Message>> sent;
};

TEST(EtherMisbehaviour, ANewFrameCutsTheSameStationsFrameOnAir) {
    const uint64_t airtime = FakeStation::airtimeUs(100);
    struct Case {
        const char *name;
        uint64_t second_start_after_us;  // after the first frame's start
        bool cut;
    } cases[] = {
        {"during the preamble", 1000, true},
        {"in the payload", airtime / 2, true},
        {"a microsecond before the end", airtime - 1, true},
        {"right at the end", airtime, false},
        {"after the end", airtime + 5000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.join(1, kT0);
        b.join(2, kT0);
        b.listen(2, kT0);
        b.transmit(1, 1, kT0 + 10, 100, kT0 + 10);
        const uint64_t second = kT0 + 10 + c.second_start_after_us;
        b.transmit(1, 2, second, 20, second);
        b.server->finish(second + 10 * airtime);
        ASSERT_EQ(b.recorder.decisions.size(), 2u);
        const quorrel::Decision &first = b.recorder.decisions[0];
        EXPECT_EQ(first.tx.end_us, c.cut ? second : kT0 + 10 + airtime);
        ASSERT_EQ(first.receptions.size(), 1u);
        EXPECT_EQ(first.receptions[0].outcome == quorrel::Outcome::kAborted, c.cut);
        // The receiver learns of the cut as from the station's own TX_ABORT.
        const auto spoils = b.sentTo<wire::FrameSpoil>(2);
        EXPECT_EQ(spoils.size(), c.cut ? 1u : 0u);
        if (c.cut && !spoils.empty()) {
            EXPECT_TRUE(spoils[0].cut);
        }
        EXPECT_EQ(b.server->counters().tx_overlaps, c.cut ? 1u : 0u);
    }
}

TEST(EtherMisbehaviour, AFrameTheStationAbortedIsNotCutAgain) {
    Bench b;
    b.join(1, kT0);
    b.join(2, kT0);
    b.listen(2, kT0);
    b.transmit(1, 1, kT0, 100, kT0);
    b.feed(1, wire::TxAbort{1, Bench::session(1), 1, 0}, kT0 + 2000);
    b.transmit(1, 2, kT0 + 3000, 20, kT0 + 3000);
    b.server->finish(kT0 + 10000000);
    EXPECT_EQ(b.server->counters().tx_overlaps, 0u);
    EXPECT_EQ(b.sentTo<wire::FrameSpoil>(2).size(), 1u);  // the abort's own
}

// The ether remembers which transmission each (station, sequence) began, for a while, so that a
// late TX_ABORT still finds it. Once the memory is full the oldest entry goes, whoever sent it:
// a low-numbered station's fresh frame must stay findable among a busy neighbour's many.
TEST(EtherMisbehaviour, AnAbortFindsAFreshFrameAfterThousandsOfOthers) {
    const uint64_t airtime = FakeStation::airtimeUs(10);
    struct Case {
        const char *name;
        int busy_node;       // sends the many frames first
        int aborting_node;   // then starts one and aborts it
        uint32_t first_seq;  // of the aborting node's frame
    } cases[] = {
        {"the aborting station has the lower number", 3, 1, 1},
        {"the aborting station has the higher number", 1, 3, 1},
        {"the station sent the many frames itself", 1, 1, 5001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.join(1, kT0);
        b.join(2, kT0);
        b.join(3, kT0);
        b.listen(2, kT0);
        uint64_t t = kT0 + 10;
        for (uint32_t seq = 1; seq <= 5000; ++seq) {
            b.transmit(c.busy_node, seq, t, 10, t);
            t += airtime + 1000;
        }
        b.transmit(c.aborting_node, c.first_seq, t, 100, t);
        b.feed(c.aborting_node,
               wire::TxAbort{c.aborting_node, Bench::session(c.aborting_node), c.first_seq, 0},
               t + 2000);
        b.server->finish(t + 10000000);
        ASSERT_EQ(b.recorder.decisions.size(), 5001u);
        const quorrel::Decision &last = b.recorder.decisions.back();
        EXPECT_EQ(last.tx.node, c.aborting_node);
        EXPECT_EQ(last.tx.end_us, t + 2000);
        const auto listener =
            std::find_if(last.receptions.begin(), last.receptions.end(),
                         [](const quorrel::Reception &r) { return r.rx_node == 2; });
        ASSERT_NE(listener, last.receptions.end());
        EXPECT_EQ(listener->outcome, quorrel::Outcome::kAborted);
    }
}

TEST(EtherMisbehaviour, TransmissionsOverTheRateAreDroppedAndCounted) {
    const uint64_t airtime = FakeStation::airtimeUs(10);
    struct Case {
        const char *name;
        uint32_t rate_per_s, burst;
        int frames;
        uint64_t gap_us;  // between starts, at least the airtime (no overlaps)
        uint64_t admitted;
    } cases[] = {
        {"back to back, the burst goes", 1, 3, 8, 0, 3},
        {"one per 100 ms at 10 per second, all go", 10, 1, 8, 100000, 8},
        {"one per 50 ms at 10 per second, half refill", 10, 1, 9, 50000, 5},
        {"no limit", 0, 1, 20, 0, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        quorrel::EtherServer::Options o;
        o.tx_rate_per_s = c.rate_per_s;
        o.tx_burst = c.burst;
        Bench b(o);
        b.join(1, kT0);
        b.join(2, kT0);
        b.listen(2, kT0);
        uint64_t t = kT0 + 10;
        for (int i = 0; i < c.frames; ++i) {
            b.transmit(1, uint32_t(i + 1), t, 10, t);
            t += std::max(c.gap_us, airtime);
        }
        b.server->finish(t + 1000000);
        const quorrel::EtherServer::Counters n = b.server->counters();
        EXPECT_EQ(n.frames, c.admitted);
        EXPECT_EQ(n.tx_rate_dropped, uint64_t(c.frames) - c.admitted);
        EXPECT_EQ(b.sentTo<wire::Frame>(2).size(), c.admitted);
        EXPECT_EQ(n.tx_overlaps, 0u);
    }
}

TEST(EtherMisbehaviour, ARestartedStationStartsWithAFullRateAndNothingOnAir) {
    quorrel::EtherServer::Options o;
    o.tx_rate_per_s = 1;
    o.tx_burst = 1;
    Bench b(o);
    b.join(1, kT0);
    b.transmit(1, 1, kT0, 100, kT0);
    // A new process of node 1 (another session) sends at once: not limited, and it does not
    // cut the old process's frame.
    b.feed(1, wire::Join{1, 99, kT0 + 100}, kT0 + 100);
    wire::TxStart t;
    t.node_id = 1;
    t.session = 99;
    t.seq = 1;
    t.start_mono_us = kT0 + 200;
    t.cfg = FakeStation::config();
    t.payload.assign(size_t{10}, uint8_t{1});
    t.cfg.payload_len = 10;
    b.feed(1, t, kT0 + 200);
    const quorrel::EtherServer::Counters n = b.server->counters();
    EXPECT_EQ(n.frames, 2u);
    EXPECT_EQ(n.tx_rate_dropped, 0u);
    EXPECT_EQ(n.tx_overlaps, 0u);
}

TEST(EtherMisbehaviour, AStationsReportsOfOneMomentAreBoundedInVirtualTime) {
    quorrel::EtherServer::Options o;
    o.virtual_time = true;
    Bench b(o);
    // Node 2 keeps running (it never says it waits), so node 1's reports pile up in the round.
    b.join(1, kT0);
    b.join(2, kT0);
    for (int i = 0; i < 300; ++i) b.listen(1, kT0 + uint64_t(i));
    EXPECT_EQ(b.server->counters().queue_dropped, 300u - 256u);
}

TEST(EtherMisbehaviour, JoinsAndHeartbeatsAreAnsweredBeforeTheRadioWorkOfTheirBatch) {
    quorrel::EtherServer::Options o;
    o.listen = "127.0.0.1:0";
    o.heartbeat_ms = 1234;
    o.tx_rate_per_s = 0;
    quorrel::EtherServer server(o, quorrel::LoraMedium::allHearAll(-80.0, 8.0));
    std::string error;
    ASSERT_TRUE(server.bind(&error)) << error;
    FakeStation sender(1, server.port()), listener(2, server.port());
    // Everything is queued on the server's socket before it runs: one batch. Both stations
    // join in it; the sender's frames come before the listener's heartbeat.
    sender.sendRaw(wire::Join{1, sender.session(), 0});
    listener.sendRaw(wire::Join{2, listener.session(), 0});
    listener.radio(kivra::AirMode::kRx, 0);
    for (int i = 0; i < 20; ++i) sender.transmit(0, 10);
    listener.sendRaw(wire::Heartbeat{2, listener.session()});
    std::thread run([&server] { server.run(); });
    std::vector<wire::Message> got;
    while (got.size() < 2 + 1) {
        std::optional<wire::Message> m = listener.receiveAny();
        ASSERT_TRUE(m.has_value());
        got.push_back(*m);
    }
    server.stop();
    run.join();
    const auto *ack = std::get_if<wire::JoinAck>(&got[0]);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->heartbeat_ms, 1234);
    EXPECT_TRUE(std::holds_alternative<wire::HeartbeatAck>(got[1]));
    EXPECT_TRUE(std::holds_alternative<wire::Frame>(got[2]));
}

}  // namespace
