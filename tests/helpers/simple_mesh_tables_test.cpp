/*
 * Checks the memory of seen packets: its capacity, removal and duplicate counters. Looking up and
 * marking are separate steps, so a packet counts as seen only after markSeen.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "SimpleMeshTables.h"

using mesh::Packet;

namespace {

// Puts n in the payload, so that packets with different n are told apart by the table.
Packet make(uint8_t route, uint32_t n) {
    Packet p;
    p.header = uint8_t(mesh::PAYLOAD_TEXT << 2 | route);
    p.payload_len = 4;
    std::memcpy(p.payload, &n, 4);
    return p;
}

}  // namespace

TEST(SimpleMeshTables, RemembersTheLast160) {
    SimpleMeshTables t;
    Packet first = make(mesh::ROUTE_FLOOD, 0);
    EXPECT_FALSE(t.wasSeen(&first));
    t.markSeen(&first);
    EXPECT_TRUE(t.wasSeen(&first));
    // Adds 159 entries to the first one, which fills the table exactly; the next mark pushes out
    // the oldest.
    for (uint32_t i = 1; i < 160; i++) {
        Packet p = make(mesh::ROUTE_FLOOD, i);
        t.markSeen(&p);
    }
    EXPECT_TRUE(t.wasSeen(&first));
    Packet p160 = make(mesh::ROUTE_FLOOD, 160);
    t.markSeen(&p160);
    EXPECT_FALSE(t.wasSeen(&first));
}

TEST(SimpleMeshTables, MarkingTwiceUsesTwoEntries) {
    SimpleMeshTables t;
    Packet p = make(mesh::ROUTE_FLOOD, 42);
    t.markSeen(&p);
    t.markSeen(&p);
    t.clear(&p);  // clears only the first copy
    EXPECT_TRUE(t.wasSeen(&p));
    t.clear(&p);
    EXPECT_FALSE(t.wasSeen(&p));
}

// Counters move on a successful lookup, not on marking or on a miss: one hit for flood and two for
// direct give 1 and 2.
TEST(SimpleMeshTables, DuplicateCountersByRouteType) {
    SimpleMeshTables t;
    Packet flood = make(mesh::ROUTE_FLOOD, 1), direct = make(mesh::ROUTE_DIRECT, 2);
    EXPECT_FALSE(t.wasSeen(&flood));
    EXPECT_FALSE(t.wasSeen(&direct));
    EXPECT_EQ(t.getNumFloodDups(), 0u);
    EXPECT_EQ(t.getNumDirectDups(), 0u);
    t.markSeen(&flood);
    t.markSeen(&direct);
    EXPECT_TRUE(t.wasSeen(&flood));
    EXPECT_TRUE(t.wasSeen(&direct));
    EXPECT_TRUE(t.wasSeen(&direct));
    EXPECT_EQ(t.getNumFloodDups(), 1u);
    EXPECT_EQ(t.getNumDirectDups(), 2u);
    t.resetStats();
    EXPECT_EQ(t.getNumFloodDups(), 0u);
    EXPECT_EQ(t.getNumDirectDups(), 0u);
}
