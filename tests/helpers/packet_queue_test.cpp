/*
 * Exercises PacketQueue and the packet pool built on queues. A queue entry has a priority and a
 * due time: get hands out only entries that are due, lowest priority number first. Time is passed
 * in by the caller, so the tests pick exact instants and need no real clock.
 */
#include <gtest/gtest.h>

#include "PacketQueue.h"
#include "StaticPoolPacketManager.h"

using mesh::Packet;

TEST(StaticPoolPacketManager, PoolOf32) {
    StaticPoolPacketManager mgr(32);
    EXPECT_EQ(mgr.getFreeCount(), 32);
    EXPECT_EQ(mgr.getOutboundTotal(), 0);
    Packet *first = nullptr, *p = nullptr;
    for (int i = 0; i < 32; i++) {
        p = mgr.allocNew();
        ASSERT_NE(p, nullptr);
        if (i == 0) first = p;
    }
    // An empty pool answers with nullptr, so callers have to check the result.
    EXPECT_EQ(mgr.allocNew(), nullptr);
    // Freed packets go to the back; the one free longest comes out first.
    mgr.free(first);
    mgr.free(p);
    EXPECT_EQ(mgr.allocNew(), first);
    EXPECT_EQ(mgr.allocNew(), p);
}

TEST(StaticPoolPacketManager, FullQueuesFreeThePacket) {
    StaticPoolPacketManager mgr(2);
    Packet *a = mgr.allocNew(), *b = mgr.allocNew();
    mgr.queueOutbound(a, 1, 0);
    mgr.queueOutbound(b, 1, 0);
    EXPECT_EQ(mgr.getOutboundTotal(), 2);
    // This packet is not from the pool. With both pool packets waiting to be sent, the free queue
    // is empty, so the count of 1 below can only come from the refused packet.
    Packet extra;
    mgr.queueOutbound(&extra, 1, 0);  // send queue full: goes to the free queue
    EXPECT_EQ(mgr.getOutboundTotal(), 2);
    EXPECT_EQ(mgr.getFreeCount(), 1);
    EXPECT_EQ(mgr.allocNew(), &extra);
}

// At 1000, b (priority 1) beats a (priority 3). c has the best priority but is due at 1100, so it
// is held back until then.
TEST(PacketQueue, PriorityThenOrderAmongDue) {
    Packet a, b, c, d, e;
    PacketQueue q(8);
    const uint32_t now = 1000;
    q.add(&a, 3, now);
    q.add(&b, 1, now - 5);
    q.add(&c, 0, now + 100);
    EXPECT_EQ(q.get(now), &b);
    EXPECT_EQ(q.get(now), &a);
    EXPECT_EQ(q.get(now), nullptr);
    EXPECT_EQ(q.get(now + 100), &c);

    // With equal priority and time, the order of adding decides.
    q.add(&d, 2, now);
    q.add(&e, 2, now);
    EXPECT_EQ(q.get(now), &d);
    EXPECT_EQ(q.get(now), &e);

    // Priority 255 is never returned.
    q.add(&a, 255, now);
    EXPECT_EQ(q.get(now), nullptr);
    EXPECT_EQ(q.count(), 1);
}

TEST(PacketQueue, CountsAndRemoval) {
    Packet a, b, c;
    PacketQueue q(3);
    EXPECT_TRUE(q.add(&a, 0, 10));
    EXPECT_TRUE(q.add(&b, 0, 20));
    EXPECT_TRUE(q.add(&c, 0, 30));
    EXPECT_FALSE(q.add(&a, 0, 40));
    // The limit is inclusive: entries at 10 and 20 count, 30 does not.
    EXPECT_EQ(q.countBefore(20), 2);
    // 0xFFFFFFFF must count everything. By wrapped comparison the entry at 10 would lie 11 ticks
    // after it and be left out, so this value needs its own handling.
    EXPECT_EQ(q.countBefore(0xFFFFFFFFu), 3);
    EXPECT_EQ(q.removeByIdx(3), nullptr);
    EXPECT_EQ(q.removeByIdx(0), &a);
    EXPECT_EQ(q.itemAt(0), &b);
    EXPECT_EQ(q.itemAt(1), &c);
}

TEST(PacketQueue, EarliestAfter) {
    Packet a, b, c;
    PacketQueue q(4);
    const uint32_t now = 500;
    uint32_t at = 77;
    EXPECT_FALSE(q.earliestAfter(now, true, at));
    q.add(&a, 0, now + 10);
    q.add(&b, 0, now + 5);
    q.add(&c, 0, now + 7);
    EXPECT_TRUE(q.earliestAfter(now, false, at));
    EXPECT_EQ(at, now + 5);

    PacketQueue due(2);
    due.add(&a, 0, now);
    due.add(&b, 0, now - 3);
    at = 77;
    // With false, entries that are already due are passed over. Nothing is left, so the call fails
    // and the 77 in at stays untouched.
    EXPECT_FALSE(due.earliestAfter(now, false, at));
    EXPECT_EQ(at, 77u);
    EXPECT_TRUE(due.earliestAfter(0, true, at));
    EXPECT_EQ(at, now - 3);
}

TEST(PacketQueue, SurvivesClockWrap) {
    Packet a, b;
    PacketQueue q(2);
    const uint32_t before_wrap = 0xFFFFFFFFu - 1;  // 1 ms before the wrap point
    q.add(&a, 0, before_wrap);
    q.add(&b, 0, 5);  // shortly after the wrap
    uint32_t at;
    ASSERT_TRUE(q.earliestAfter(before_wrap - 10, false, at));
    EXPECT_EQ(at, before_wrap);
    EXPECT_EQ(q.get(before_wrap - 1), nullptr);
    uint32_t later = before_wrap + 2;  // wrapped to 0
    EXPECT_EQ(later, 0u);
    // At time 0 the entry at 0xFFFFFFFE is 2 ticks old and the one at 5 is still ahead. A plain
    // unsigned comparison would get both wrong.
    EXPECT_EQ(q.countBefore(later), 1);
    EXPECT_EQ(q.get(later), &a);
    EXPECT_EQ(q.get(later), nullptr);
    EXPECT_EQ(q.get(5), &b);
}
