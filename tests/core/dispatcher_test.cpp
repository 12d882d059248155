// The dispatcher on its own: airtime budget, receive delays, busy channel, time-out, due
// times and counters, driven through a fake radio and a manual clock.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "Dispatcher.h"
#include "NodeKit.h"

namespace {

using mesh::Packet;

// The dispatcher's own hook defaults, with receive handling and the log hooks observed.
class TestDispatcher : public mesh::Dispatcher {
  public:
    explicit TestDispatcher(NodeKit &kit) : mesh::Dispatcher(kit.radio, kit.clock, kit.mgr) {}

    using mesh::Dispatcher::last_budget_update;
    using mesh::Dispatcher::next_tx_time;
    using mesh::Dispatcher::outbound;
    using mesh::Dispatcher::tx_budget_ms;
    using mesh::Dispatcher::updateTxBudget;

    // The verdict for each received packet. Releasing by default sends it back to the pool, which
    // the free-count checks below rely on.
    mesh::DispatcherAction action = mesh::ACTION_RELEASE;
    int rx_delay = -1;  // >= 0 replaces calcRxDelay
    int agc_interval = 0;
    int received = 0;
    int raw_logged = 0, rx_logged = 0, tx_logged = 0, tx_failed = 0;
    int last_tx_len = -1, last_fail_len = -1, last_rx_len = -1;
    int8_t last_snr = 0;

  protected:
    mesh::DispatcherAction onRecvPacket(Packet *packet) override {
        received++;
        last_snr = packet->_snr;
        return action;
    }
    void logRxRaw(float, float, const uint8_t[], int) override { raw_logged++; }
    void logRx(Packet *, int len, float) override {
        rx_logged++;
        last_rx_len = len;
    }
    void logTx(Packet *, int len) override {
        tx_logged++;
        last_tx_len = len;
    }
    void logTxFail(Packet *, int len) override {
        tx_failed++;
        last_fail_len = len;
    }
    int calcRxDelay(float score, uint32_t air) const override {
        return rx_delay >= 0 ? rx_delay : mesh::Dispatcher::calcRxDelay(score, air);
    }
    int getAGCResetInterval() const override { return agc_interval; }
};

// The members are built in the order declared, and each needs the one before it: the kit takes the
// clock, the dispatcher takes the kit. The clock starts at 1000, so expected times are written
// relative to clock.now().
struct DispatcherTest : ::testing::Test {
    ManualClock clock{1000};
    NodeKit kit{clock};
    TestDispatcher d{kit};

    void SetUp() override { d.begin(); }

    // A packet from the pool with `payload` bytes, queued to go after delay_ms.
    Packet *queue(uint8_t route, int payload, uint32_t delay_ms = 0, uint8_t priority = 1) {
        Packet *p = d.obtainNewPacket();
        // The route sits in the low two bits and the payload type above them. A recycled packet
        // keeps its old header, so it has to be written in full here.
        p->header = uint8_t(mesh::PAYLOAD_TEXT << 2 | route);
        p->payload_len = uint16_t(payload);
        std::memset(p->payload, 0x5A, size_t(payload));
        p->transport_codes[0] = p->transport_codes[1] = 0;
        d.sendPacket(p, priority, delay_ms);
        return p;
    }
    // Passes with the clock jumping to each due moment, as the main loop idles.
    void runUntil(uint64_t t) {
        while (clock.now() < t) {
            d.loop();
            // The remaining time is passed as the upper limit, so the clock can't jump beyond t.
            uint64_t w = d.millisUntilDue(t - clock.now());
            // A wait of 0 means something is due now. Moving on by 1 ms keeps the loop from
            // standing still at that moment.
            clock.advance(w == 0 ? 1 : w);
        }
        // The loop ends once the clock reaches t, so work due exactly at t needs this last pass.
        d.loop();
    }
    void pushFrame(uint8_t route, int payload, float snr = 8.0f) {
        uint8_t f[mesh::MAX_FRAME_BYTES];
        int n = 0;
        f[n++] = uint8_t(mesh::PAYLOAD_TEXT << 2 | route);
        // Scoped routes carry two 16-bit transport codes between the header and the path byte,
        // which makes their frames four bytes longer.
        if (route == mesh::ROUTE_SCOPED_FLOOD || route == mesh::ROUTE_SCOPED_DIRECT) {
            for (int i = 0; i < 4; i++) f[n++] = 0;
        }
        f[n++] = 0;  // no path
        for (int i = 0; i < payload; i++) f[n++] = uint8_t(i);
        kit.radio.pushFrame(f, n, snr);
    }
};

TEST_F(DispatcherTest, BudgetAfterBeginTransmissionAndRefill) {
    EXPECT_EQ(d.tx_budget_ms, 1800000u);

    kit.radio.setAirtime(1000, 0);  // every frame takes 1000 ms
    queue(mesh::ROUTE_FLOOD, 10);
    clock.advance(1);  // sending starts strictly after next_tx_time
    d.loop();
    ASSERT_TRUE(kit.radio.isSending());
    clock.advance(1000);
    d.loop();
    ASSERT_FALSE(kit.radio.isSending());
    EXPECT_EQ(d.getTotalAirTime(), 1000u);
    // The refill is capped before the airtime is taken off. The budget was already full, so the
    // 500 ms earned while sending are lost and exactly 1000 are missing.
    EXPECT_EQ(d.tx_budget_ms, 1799000u);

    // The budget refills at half the speed of the clock: 2000 ms give back the 1000 that were
    // spent, and the cap stops it there.
    clock.advance(2000);
    d.updateTxBudget();
    EXPECT_EQ(d.tx_budget_ms, 1800000u);
}

// Sending needs a budget of at least half the longest frame's airtime. A missing millisecond takes
// two to refill, so a shortfall of 37 puts next_tx_time 74 ms ahead, and the first pass strictly
// after it comes at 75.
TEST_F(DispatcherTest, LowBudgetDefersByTwiceTheShortfall) {
    // Longest frame: 20 + 255 = 275 ms, half of it 137.
    d.tx_budget_ms = 100;
    queue(mesh::ROUTE_FLOOD, 10);
    d.loop();
    EXPECT_FALSE(kit.radio.isSending());
    EXPECT_EQ(d.next_tx_time, clock.now() + (137 - 100) * 2);
    EXPECT_EQ(d.millisUntilDue(5000), 75u);  // registered for the first pass that may send

    clock.advance(74);
    d.loop();  // refilled to 137, but next_tx_time has only just been reached
    EXPECT_FALSE(kit.radio.isSending());
    clock.advance(1);
    d.loop();
    EXPECT_TRUE(kit.radio.isSending());
}

TEST_F(DispatcherTest, CompletionLeavingLittleBudgetDefersNextSend) {
    kit.radio.setAirtime(200, 0);  // half the longest frame: 100 ms
    // Enough for the first send, as 140 is above the 100 needed, but not for a second one straight
    // after it.
    d.tx_budget_ms = 140;
    d.last_budget_update = clock.now();
    queue(mesh::ROUTE_FLOOD, 10);
    queue(mesh::ROUTE_FLOOD, 10);
    clock.advance(1);
    d.loop();
    ASSERT_EQ(kit.radio.sentCount(), 1);
    clock.advance(200);
    d.loop();  // 140 + 100 refill - 200 airtime = 40 left
    EXPECT_EQ(d.tx_budget_ms, 40u);
    uint64_t done = clock.now();
    // 40 of the needed 100 ms are left, so the missing 60 take 120 ms to refill.
    EXPECT_EQ(d.next_tx_time, done + 120);
    // This also uses up the pending registration, so the wait checked below can come only from the
    // pass at done + 60.
    d.millisUntilDue(5000);  // the main loop's idle after the pass

    clock.set(done + 60);
    // By now 30 ms have been refilled, making 70. The missing 30 take another 60 ms, which leads
    // to the same done + 120 as before.
    d.loop();  // half refilled: still short, the moment stays put
    EXPECT_EQ(kit.radio.sentCount(), 1);
    EXPECT_EQ(d.next_tx_time, done + 120);
    EXPECT_EQ(d.millisUntilDue(5000), 61u);
    clock.set(done + 121);
    d.loop();
    EXPECT_EQ(kit.radio.sentCount(), 2);
}

// Delays below 50 ms, negative ones included, are not worth queueing, and long ones are cut to
// 32000 ms. Direct packets skip the delay whatever its value. A scoped flood is held like a plain
// one.
TEST_F(DispatcherTest, ReceiveDelayHoldsFloodsOnly) {
    struct Case {
        uint8_t route;
        int delay;
        uint64_t held_ms;  // 0: processed in the same pass
    } cases[] = {
        {mesh::ROUTE_FLOOD, 49, 0},
        {mesh::ROUTE_FLOOD, 50, 50},
        {mesh::ROUTE_SCOPED_FLOOD, 40000, 32000},
        {mesh::ROUTE_DIRECT, 40000, 0},
        {mesh::ROUTE_FLOOD, -5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "route " << int(c.route) << " delay " << c.delay);
        d.received = 0;
        d.rx_delay = c.delay;
        pushFrame(c.route, 8);
        d.loop();
        if (c.held_ms == 0) {
            EXPECT_EQ(d.received, 1);
            continue;
        }
        EXPECT_EQ(d.received, 0);
        uint32_t at = 0;
        ASSERT_TRUE(kit.mgr.getNextInboundAt(at));
        EXPECT_EQ(at, uint32_t(clock.now() + c.held_ms));
        // One millisecond early nothing may happen. At the due moment itself the packet is
        // processed, unlike a send, which has to wait until its moment has passed.
        clock.advance(c.held_ms - 1);
        d.loop();
        EXPECT_EQ(d.received, 0);
        clock.advance(1);
        d.loop();
        EXPECT_EQ(d.received, 1);
    }
    // The counters run on over all five cases, and the scoped flood counts as a flood.
    EXPECT_EQ(d.getNumRecvFlood(), 4u);
    EXPECT_EQ(d.getNumRecvDirect(), 1u);
}

// The cases follow (10^(0.85 - score) - 1) * airtime, so a weaker score waits longer. For score
// -0.15 and 100 ms that is (10 - 1) * 100 = 900. The tolerance of 1 absorbs float rounding.
TEST_F(DispatcherTest, DefaultReceiveDelayCurve) {
    d.rx_delay = -1;
    struct Case {
        float score;
        uint32_t air;
        int expected;
    } cases[] = {
        {0.85f, 1000, 0},          // 10^0 - 1
        {-0.15f, 100, 900},        // 10^1 - 1 = 9
        {1.0f, 1000, -292},        // below zero: processed at once
        {-100.0f, 1000, INT_MAX},  // pinned instead of overflowing
    };
    // calcRxDelay is protected and overridden in TestDispatcher. The probe names the base class to
    // reach the default curve directly.
    struct Probe : TestDispatcher {
        using TestDispatcher::TestDispatcher;
        int delay(float s, uint32_t a) const { return mesh::Dispatcher::calcRxDelay(s, a); }
    } probe(kit);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.score);
        EXPECT_NEAR(probe.delay(c.score, c.air), c.expected, 1);
    }
}

// A busy channel puts the next try 200 ms ahead, and a try runs strictly after that moment, so
// tries are 201 ms apart. Twenty of them, at 0 to 3819 ms, are put off. The next, at 4020 ms, is
// past the 4000 ms limit and sends despite the busy channel.
TEST_F(DispatcherTest, BusyChannelRetriesThenSendsAnyway) {
    kit.radio.setBusy(true);
    queue(mesh::ROUTE_FLOOD, 10);
    clock.advance(1);
    const uint64_t first_busy = clock.now();
    uint64_t sent_at = 0;
    int retries = 0;
    // The 6000 ms bound ends the loop if nothing is ever sent. sent_at is then still 0, the
    // unsigned difference wraps to a huge number and the upper limit check below fails.
    while (clock.now() < first_busy + 6000 && sent_at == 0) {
        uint64_t before = d.next_tx_time;
        d.loop();
        if (kit.radio.isSending()) {
            sent_at = clock.now();
        } else if (d.next_tx_time != before) {
            // A changed next_tx_time marks a put-off try. Passes made for other reasons leave it
            // alone and are not counted.
            retries++;
            EXPECT_EQ(d.next_tx_time, clock.now() + 200);
        }
        clock.advance(d.millisUntilDue(5000));
    }
    EXPECT_GT(sent_at - first_busy, 4000u);
    EXPECT_LE(sent_at - first_busy, 4201u);
    EXPECT_EQ(retries, 20);
    EXPECT_EQ(d.getErrFlags() & mesh::ERR_CHANNEL_BUSY, mesh::ERR_CHANNEL_BUSY);
}

TEST_F(DispatcherTest, TransmitTimesOutAtOneAndAHalfAirtimes) {
    kit.radio.setCompletion(FakeRadio::Completion::Never);
    queue(mesh::ROUTE_SCOPED_FLOOD, 30);  // frame 1 + 4 + 1 + 30 = 36 bytes: 56 ms air
    queue(mesh::ROUTE_FLOOD, 30);
    clock.advance(1);
    d.loop();
    ASSERT_TRUE(kit.radio.isSending());
    const uint64_t start = clock.now();
    // One and a half times 56 is 84 ms, and the time-out needs that moment to have passed, hence
    // the extra 1.
    EXPECT_EQ(d.millisUntilDue(5000), 84u + 1);

    clock.set(start + 84);
    d.loop();
    EXPECT_EQ(d.tx_failed, 0);
    clock.set(start + 85);
    d.loop();
    EXPECT_EQ(d.tx_failed, 1);
    EXPECT_EQ(d.last_fail_len, 2 + 30);  // transport codes are left out
    // The radio is told that the send is over even though it never reported completion itself.
    EXPECT_EQ(kit.radio.send_finished_calls, 1);
    EXPECT_EQ(d.getNumSentFlood(), 0u);
    EXPECT_EQ(kit.radio.sentCount(), 2);  // the next packet went in the same pass
}

TEST_F(DispatcherTest, RefusedSendDropsPacket) {
    kit.radio.setRefuseSend(true);
    queue(mesh::ROUTE_SCOPED_FLOOD, 10);
    clock.advance(1);
    d.loop();
    EXPECT_EQ(d.tx_failed, 1);
    EXPECT_EQ(d.last_fail_len, 1 + 4 + 1 + 10);  // the whole frame
    EXPECT_EQ(d.outbound, nullptr);
    // The radio never started this send, so there is nothing to finish. The packet still has to go
    // back to the pool, or each refusal would cost one.
    EXPECT_EQ(kit.radio.send_finished_calls, 0);
    EXPECT_EQ(kit.mgr.getFreeCount(), NodeKit::POOL_SIZE);
}

TEST_F(DispatcherTest, CompletionCountsAndLogs) {
    queue(mesh::ROUTE_SCOPED_FLOOD, 10);
    queue(mesh::ROUTE_DIRECT, 12);
    runUntil(clock.now() + 1000);
    EXPECT_EQ(d.getNumSentFlood(), 1u);
    EXPECT_EQ(d.getNumSentDirect(), 1u);
    EXPECT_EQ(d.tx_logged, 2);
    EXPECT_EQ(d.last_tx_len, 2 + 12);
    // The fake radio charges 20 ms plus 1 ms per byte. The scoped frame counts with its four code
    // bytes (16 in all), although the logged length leaves them out.
    EXPECT_EQ(d.getTotalAirTime(), uint64_t(20 + 16) + (20 + 14));
    EXPECT_EQ(kit.mgr.getFreeCount(), NodeKit::POOL_SIZE);
}

TEST_F(DispatcherTest, NothingElseHappensWhileTransmitting) {
    kit.radio.setCompletion(FakeRadio::Completion::Manual);
    queue(mesh::ROUTE_FLOOD, 10);
    clock.advance(1);
    d.loop();
    // The frame has to stay waiting in the radio until the send completes. The pass that notices
    // the completion then also reads it.
    pushFrame(mesh::ROUTE_DIRECT, 5);
    d.loop();
    EXPECT_EQ(d.received, 0);
    EXPECT_EQ(kit.radio.pendingRx(), 1);
    kit.radio.completeSend();
    d.loop();
    EXPECT_EQ(d.received, 1);
}

TEST_F(DispatcherTest, RetransmitActionQueuesSamePacket) {
    d.action = mesh::actionRetransmit(3, 250);
    pushFrame(mesh::ROUTE_DIRECT, 5);
    d.loop();
    ASSERT_EQ(kit.mgr.queuedCount(), 1);
    EXPECT_EQ(kit.mgr.queued(0).priority, 3);
    EXPECT_EQ(kit.mgr.queued(0).scheduled_for, uint32_t(clock.now() + 250));
    // One packet is out of the pool, not two: the received packet itself is queued, so its owner
    // is now the queue and it must not be released as well.
    EXPECT_EQ(kit.mgr.getFreeCount(), NodeKit::POOL_SIZE - 1);
}

// The top byte holds the priority plus 1 and the low 24 bits the delay. The plus 1 keeps priority
// 0 with no delay apart from a plain verdict. Both parts are pinned at their maximum: 255 + 1
// would wrap to 0, and 0x1234567 would spill into the priority.
TEST(DispatcherAction, RetransmitValuesNeverCollideWithPlainVerdicts) {
    EXPECT_EQ(mesh::actionRetransmit(0, 0), 1u << 24);
    EXPECT_EQ(mesh::actionRetransmit(4, 123), (5u << 24) | 123);
    EXPECT_EQ(mesh::actionRetransmit(255, 0) >> 24, 255u);  // not wrapped to a release
    EXPECT_EQ(mesh::actionRetransmit(1, 0x1234567), (2u << 24) | 0xFFFFFF);
}

TEST_F(DispatcherTest, ReceivedFrameBookkeeping) {
    struct Case {
        float snr;
        int8_t quarter_db;
    } cases[] = {{7.9f, 31}, {-3.3f, -13}, {40.0f, 127}, {-40.0f, -128}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.snr);
        pushFrame(mesh::ROUTE_DIRECT, 6, c.snr);
        d.loop();
        EXPECT_EQ(d.last_snr, c.quarter_db);
    }
    EXPECT_EQ(d.last_rx_len, 2 + 6);
    EXPECT_EQ(d.getReceiveAirTime(), 4u * (20 + 8));

    uint8_t bad[] = {0x41, 0x00, 0x01};  // version bits set
    kit.radio.pushFrame(bad, sizeof(bad));
    d.loop();
    // The raw hook sees the refused frame too, so it is one ahead of the hooks and counters that
    // follow parsing.
    EXPECT_EQ(d.raw_logged, 5);
    EXPECT_EQ(d.rx_logged, 4);
    EXPECT_EQ(d.getNumRecvDirect(), 4u);
    EXPECT_EQ(kit.mgr.getFreeCount(), NodeKit::POOL_SIZE);
}

TEST_F(DispatcherTest, EmptyPoolDropsFramesAndFlagsConstruction) {
    Packet *taken[NodeKit::POOL_SIZE];
    for (auto &p : taken) p = d.obtainNewPacket();
    pushFrame(mesh::ROUTE_DIRECT, 6);
    d.loop();
    EXPECT_EQ(d.raw_logged, 1);
    EXPECT_EQ(d.received, 0);
    // A frame dropped for want of a packet does not raise the flag. A caller asking for one
    // through obtainNewPacket does.
    EXPECT_EQ(d.getErrFlags() & mesh::ERR_POOL_EMPTY, 0);
    EXPECT_EQ(d.obtainNewPacket(), nullptr);
    EXPECT_EQ(d.getErrFlags() & mesh::ERR_POOL_EMPTY, mesh::ERR_POOL_EMPTY);
    for (auto p : taken) d.releasePacket(p);
}

// The top two bits of path_len hold the hash size less 1 and the low six the count. 0xC0 means
// 4-byte hashes, 0x7F means 63 * 2 = 126 bytes, and 0x60 means 32 * 2 = 64, which just fits.
// sendPacket takes the packet over even when it refuses it, so the caller must not release it
// again.
TEST_F(DispatcherTest, SendPacketRejectsInvalidPackets) {
    struct Case {
        uint16_t path_len;
        uint16_t payload_len;
        bool queued;
    } cases[] = {{0xC0, 4, false},   {0x7F, 4, false},  {0x60, 4, true},
                 {0x00, 185, false}, {0x100, 4, false}, {0x00, 184, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.path_len << "/" << c.payload_len);
        Packet *p = d.obtainNewPacket();
        p->header = mesh::ROUTE_DIRECT;
        p->path_len = c.path_len;
        p->payload_len = c.payload_len;
        d.sendPacket(p, 0, 0);
        EXPECT_EQ(kit.mgr.getOutboundTotal(), c.queued ? 1 : 0);
        if (c.queued) d.releasePacket(kit.mgr.removeOutboundByIdx(0));
        EXPECT_EQ(kit.mgr.getFreeCount(), NodeKit::POOL_SIZE);
    }
}

TEST_F(DispatcherTest, ObtainClearsLengthsAndSnr) {
    Packet *p = d.obtainNewPacket();
    p->header = 0x11;
    p->payload_len = 50;
    p->path_len = 3;
    p->_snr = 9;
    d.releasePacket(p);
    Packet *taken[NodeKit::POOL_SIZE];
    // The order in which the pool hands packets out is not assumed, so it is drained to find p
    // again.
    for (auto &q : taken) {
        q = d.obtainNewPacket();
        if (q == p) {
            EXPECT_EQ(q->payload_len, 0);
            EXPECT_EQ(q->path_len, 0);
            EXPECT_EQ(q->_snr, 0);
            EXPECT_EQ(q->header, 0x11);
        }
    }
    for (auto q : taken) d.releasePacket(q);
}

TEST_F(DispatcherTest, MillisUntilDue) {
    EXPECT_EQ(d.millisUntilDue(5000), 5000u);  // begun, no pass yet, nothing queued

    queue(mesh::ROUTE_FLOOD, 4, 120);
    EXPECT_EQ(d.millisUntilDue(5000), 120u);
    d.releasePacket(kit.mgr.removeOutboundByIdx(0));
    queue(mesh::ROUTE_FLOOD, 4, 7000);
    // The packet is due after the limit, so the limit wins.
    EXPECT_EQ(d.millisUntilDue(5000), 5000u);
    d.releasePacket(kit.mgr.removeOutboundByIdx(0));

    d.rx_delay = 50;
    pushFrame(mesh::ROUTE_FLOOD, 4);
    d.loop();
    clock.advance(50);
    // The delayed packet is due at this very moment, so there must be no idling before the next
    // pass.
    EXPECT_EQ(d.millisUntilDue(5000), 0u);
    d.loop();

    kit.radio.setPollMillis(30);
    EXPECT_EQ(d.millisUntilDue(5000), 30u);
    kit.radio.setPollMillis(-1);
}

// Testing a future moment registers it as a wake-up time, and the earliest one wins.
// millisUntilDue uses the registrations up, so a pass has to test its moments again or the main
// loop may sleep past them.
TEST_F(DispatcherTest, RegistrationsLastUntilTheNextIdleComputation) {
    d.loop();  // calibrates and registers the next calibration
    EXPECT_EQ(kit.radio.calibrate_calls, 1);
    EXPECT_EQ(d.millisUntilDue(5000), 2001u);
    EXPECT_EQ(d.millisUntilDue(5000), 5000u);

    uint64_t t = clock.now() + 10;
    EXPECT_FALSE(d.millisHasNowPassed(t));
    EXPECT_EQ(d.millisUntilDue(5000), 11u);
    clock.set(t);
    EXPECT_FALSE(d.millisHasNowPassed(t));
    clock.set(t + 1);
    EXPECT_TRUE(d.millisHasNowPassed(t));
    EXPECT_EQ(d.millisUntilDue(5000), 0u);  // t + 1, registered by the test at t, is now
    EXPECT_EQ(d.millisUntilDue(5000), 5000u);

    EXPECT_EQ(d.futureMillis(300), clock.now() + 300);
    EXPECT_FALSE(d.millisHasNowPassed(clock.now() + 500));  // later: does not displace 300
    EXPECT_EQ(d.millisUntilDue(5000), 300u);
    // A negative delay counts as due now instead of wrapping to a far future time.
    d.futureMillis(-5);
    EXPECT_EQ(d.millisUntilDue(5000), 0u);
}

// An interval must have passed in full, and the next one counts from the pass that did the work.
// So 2000 ms gives steps of 2001, and the expected times drift by 1 ms each round.
TEST_F(DispatcherTest, PeriodicRadioMaintenance) {
    d.agc_interval = 3000;
    runUntil(clock.now() + 6500);
    EXPECT_EQ(kit.radio.calibrate_calls, 4);  // at 0, 2001, 4002, 6003
    EXPECT_EQ(kit.radio.agc_resets, 3);       // at 0, 3001, 6002
}

TEST_F(DispatcherTest, ReceiveStallIsFlaggedAfterEightSeconds) {
    kit.radio.forceRecvMode(false);
    // This pass notes when receive mode was left. The eight seconds count from here and must be
    // exceeded, not just reached.
    d.loop();
    const uint64_t left = clock.now();
    clock.set(left + 8000);
    d.loop();
    EXPECT_EQ(d.getErrFlags() & mesh::ERR_RX_STALLED, 0);
    clock.set(left + 8001);
    d.loop();
    EXPECT_EQ(d.getErrFlags() & mesh::ERR_RX_STALLED, mesh::ERR_RX_STALLED);
}

TEST_F(DispatcherTest, ResetStatsKeepsAirtime) {
    queue(mesh::ROUTE_FLOOD, 10);
    pushFrame(mesh::ROUTE_DIRECT, 6);
    runUntil(clock.now() + 500);
    // One more than the pool holds, so the last request fails and sets an error flag for the reset
    // to clear. That entry is null and is skipped on release.
    Packet *taken[NodeKit::POOL_SIZE + 1];
    for (auto &p : taken) p = d.obtainNewPacket();  // the last one finds the pool empty
    ASSERT_EQ(d.getErrFlags(), mesh::ERR_POOL_EMPTY);
    for (auto p : taken) {
        if (p) d.releasePacket(p);
    }
    uint64_t tx = d.getTotalAirTime(), rx = d.getReceiveAirTime();
    ASSERT_GT(tx, 0u);
    ASSERT_GT(rx, 0u);

    d.resetStats();
    EXPECT_EQ(
        d.getNumSentFlood() + d.getNumSentDirect() + d.getNumRecvFlood() + d.getNumRecvDirect(),
        0u);
    EXPECT_EQ(d.getErrFlags(), 0);
    EXPECT_EQ(d.getTotalAirTime(), tx);
    EXPECT_EQ(d.getReceiveAirTime(), rx);
}

// In these headers 0x05 is a flood, 0x06 is direct and 0x04 is scoped, so it needs four code bytes
// first. The path byte 0x03 asks for three bytes where two are left, while 0x02 takes both
// remaining bytes and leaves an empty payload, which is accepted.
TEST(DispatcherParse, FramesByTheReceiveRules) {
    struct Case {
        const char *name;
        uint8_t bytes[8];
        int len;
        bool ok;
        int payload_len;
    } cases[] = {
        {"version bits", {0x45, 0x00, 0x01}, 3, false, 0},
        {"hash size 4", {0x05, 0xC0, 0x01}, 3, false, 0},
        {"path too long", {0x05, 0x7F, 0x01}, 3, false, 0},
        {"path runs past frame", {0x05, 0x03, 0x01, 0x02}, 4, false, 0},
        {"empty payload", {0x06, 0x02, 0xAA, 0xBB}, 4, true, 0},
        {"no path byte", {0x05}, 1, false, 0},
        {"codes cut short", {0x04, 0x01, 0x02, 0x03}, 4, false, 0},
        {"scoped", {0x04, 0x34, 0x12, 0x78, 0x56, 0x00, 0x09}, 7, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Packet p;
        EXPECT_EQ(mesh::Dispatcher::tryParsePacket(&p, c.bytes, c.len), c.ok);
        if (c.ok) {
            EXPECT_EQ(p.payload_len, c.payload_len);
        }
    }
    Packet p;
    uint8_t scoped[] = {0x04, 0x34, 0x12, 0x78, 0x56, 0x00, 0x09};
    ASSERT_TRUE(mesh::Dispatcher::tryParsePacket(&p, scoped, sizeof(scoped)));
    // The codes are little-endian on air: 0x34, 0x12 reads as 0x1234.
    EXPECT_EQ(p.transport_codes[0], 0x1234);
    EXPECT_EQ(p.transport_codes[1], 0x5678);

    uint8_t big[1 + 1 + 185] = {0x05, 0x00};
    EXPECT_FALSE(mesh::Dispatcher::tryParsePacket(&p, big, sizeof(big)));
    EXPECT_TRUE(mesh::Dispatcher::tryParsePacket(&p, big, sizeof(big) - 1));
    // 256 is above the longest frame of 255 and also more than the array holds, so it has to be
    // refused on length, before any payload is copied.
    EXPECT_FALSE(mesh::Dispatcher::tryParsePacket(&p, big, 256));
}

}  // namespace
