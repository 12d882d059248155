/*
 * Checks which frames a repeater relays under its hop limits, region table and loop detection, and
 * how long it waits first. A relay test builds raw bytes, feeds them to the in-memory radio, steps
 * node and clock together, and compares the sent count before and after. Settings are changed
 * through a reference into the running node, so they stay in force until changed again within the
 * same test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "RepeaterKit.h"

namespace {

constexpr uint8_t SELF = 0x5A;

class Forwarding : public ::testing::Test {
  protected:
    // Members are built in this order: the node takes the clock, and prefs refers into the node.
    ManualClock clock{1000};
    ProbeKit rep{clock, 3, SELF};
    NodePrefs &prefs = *rep.node.getNodePrefs();
    int salt = 0;

    // A text datagram as it would arrive: route type, hops already taken (hashes that are
    // not ours unless `own` says so), path hash size and transport codes.
    std::vector<uint8_t> frame(uint8_t route, uint8_t type, int hops, int hash_size = 1,
                               int own = 0, uint16_t code = 0) {
        mesh::Packet p;
        p.header = uint8_t(type << 2 | route);
        p.setPathHashSizeAndCount(uint8_t(hash_size), uint8_t(hops));
        // Filler hashes start at 0x10 and reach 0x1B at most in these tests, short of SELF.
        for (int i = 0; i < hops * hash_size; i++) p.path[i] = uint8_t(0x10 + i);
        // Our own hash replaces the first entries. With 6 hops of 1 byte and own 2, the path is
        // our hash twice, then 12 13 14 15 in hex. own must not exceed hops.
        for (int i = 0; i < own; i++) {
            std::memcpy(&p.path[i * hash_size], rep.node.self_id.pub_key, hash_size);
        }
        p.payload_len = 20;
        for (int i = 0; i < 20; i++) p.payload[i] = uint8_t(0xC0 + i);
        p.payload[0] = 0x77;           // a destination that is not us
        p.payload[2] = uint8_t(salt);  // every frame new to the seen table
        p.payload[3] = uint8_t(salt++ >> 8);
        p.transport_codes[0] = code;
        p.transport_codes[1] = 0;
        uint8_t raw[256];
        int n = p.writeTo(raw);
        return std::vector<uint8_t>(raw, raw + n);
    }

    // Feeds the frame and runs the node long enough to relay it; true when it went out.
    bool relays(const std::vector<uint8_t> &f) {
        int before = rep.kit.radio.sentCount();
        rep.kit.radio.pushFrame(f.data(), int(f.size()));
        // Twenty steps of 50 ms give the node one second of test time to queue and send.
        for (int i = 0; i < 20; i++) {
            rep.node.loop();
            clock.advance(50);
        }
        return rep.kit.radio.sentCount() > before;
    }
};

}  // namespace

TEST_F(Forwarding, RepeatSwitchStopsAllRelaying) {
    EXPECT_TRUE(relays(frame(mesh::ROUTE_FLOOD, mesh::PAYLOAD_TEXT, 1)));
    prefs.disable_fwd = 1;
    EXPECT_FALSE(relays(frame(mesh::ROUTE_FLOOD, mesh::PAYLOAD_TEXT, 2)));
    // A direct packet whose next hop is us is not relayed either.
    auto direct = frame(mesh::ROUTE_DIRECT, mesh::PAYLOAD_TEXT, 2);
    // Byte 0 is the header and byte 1 the path length, so byte 2 is the next hop.
    direct[2] = SELF;
    EXPECT_FALSE(relays(direct));
}

TEST_F(Forwarding, HopLimits) {
    // A limit refuses from its own number of hops on: with 10, a frame that has taken 9 hops
    // passes and one that has taken 10 does not.
    struct Case {
        const char *name;
        uint8_t flood_max, unscoped, advert;
        uint8_t route, type;
        int hops;
        bool relayed;
    } cases[] = {
        {"flood_max 0 refuses all", 0, 64, 64, mesh::ROUTE_FLOOD, mesh::PAYLOAD_TEXT, 0, false},
        {"9 hops under 10", 10, 64, 64, mesh::ROUTE_FLOOD, mesh::PAYLOAD_TEXT, 9, true},
        {"10 hops at 10", 10, 64, 64, mesh::ROUTE_FLOOD, mesh::PAYLOAD_TEXT, 10, false},
        {"unscoped 5 at 5", 64, 5, 64, mesh::ROUTE_FLOOD, mesh::PAYLOAD_TEXT, 5, false},
        {"text not held to the advert limit", 64, 64, 8, mesh::ROUTE_FLOOD, mesh::PAYLOAD_TEXT, 8,
         true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        prefs.flood_max = c.flood_max;
        prefs.flood_max_unscoped = c.unscoped;
        prefs.flood_max_advert = c.advert;
        EXPECT_EQ(relays(frame(c.route, c.type, c.hops)), c.relayed);
    }
}

TEST_F(Forwarding, ScopedFloodsFollowTheRegionTable) {
    RegionMap &map = rep.node.getRegionMap();
    RegionEntry *eu = map.putRegion("#eu", 0);
    ASSERT_NE(eu, nullptr);
    eu->flags = 0;  // floods allowed
    TransportKey key;
    ASSERT_EQ(map.getTransportKeysFor(*eu, &key, 1), 1);

    prefs.flood_max_unscoped = 5;
    // Five hops would be refused for an unscoped flood at this limit, so relaying shows that
    // scoped ones are not held to it.
    auto scoped = frame(mesh::ROUTE_SCOPED_FLOOD, mesh::PAYLOAD_TEXT, 5);
    mesh::Packet probe;
    ASSERT_TRUE(probe.readFrom(scoped.data(), uint8_t(scoped.size())));
    uint16_t code = key.calcTransportCode(&probe);
    // The code depends on type and payload, so it is computed from the finished frame and then
    // patched in behind the header, low byte first: 0x1234 becomes 34 12.
    scoped[1] = uint8_t(code);
    scoped[2] = uint8_t(code >> 8);
    EXPECT_TRUE(relays(scoped)) << "scoped flood with a matching region";
    EXPECT_EQ(rep.node.getRecvPacketRegion(), eu);

    EXPECT_FALSE(relays(
        frame(mesh::ROUTE_SCOPED_FLOOD, mesh::PAYLOAD_TEXT, 1, 1, 0, uint16_t(code ^ 0x5555))))
        << "no region matches the code";

    eu->flags = REGION_DENY_FLOOD;
    // A new frame has a new salt in its payload, so its code must be computed again.
    auto again = frame(mesh::ROUTE_SCOPED_FLOOD, mesh::PAYLOAD_TEXT, 2);
    probe.readFrom(again.data(), uint8_t(again.size()));
    code = key.calcTransportCode(&probe);
    again[1] = uint8_t(code);
    again[2] = uint8_t(code >> 8);
    EXPECT_FALSE(relays(again)) << "the only matching region denies floods";
    EXPECT_TRUE(relays(frame(mesh::ROUTE_FLOOD, mesh::PAYLOAD_TEXT, 2)))
        << "the same unscoped, the wildcard allows";

    map.getWildcard().flags = REGION_DENY_FLOOD;
    EXPECT_FALSE(relays(frame(mesh::ROUTE_FLOOD, mesh::PAYLOAD_TEXT, 3)));
}

TEST_F(Forwarding, LoopDetection) {
    // Fewer own hashes stop a frame as the mode gets stricter or the hashes longer: mode 2 takes
    // two 1-byte matches but a single 2-byte one.
    struct Case {
        const char *name;
        uint8_t mode;
        int hash_size, own;
        bool relayed;
    } cases[] = {
        {"off: full of our hash", 0, 1, 6, true},
        {"minimal, 1-byte: 3 times", 1, 1, 3, true},
        {"minimal, 1-byte: 4 times", 1, 1, 4, false},
        {"moderate, 1-byte: once", 2, 1, 1, true},
        {"moderate, 1-byte: twice", 2, 1, 2, false},
        {"moderate, 2-byte: once", 2, 2, 1, false},
        {"strict: once", 3, 1, 1, false},
        {"strict: never", 3, 1, 0, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        prefs.loop_detect = c.mode;
        EXPECT_EQ(relays(frame(mesh::ROUTE_FLOOD, mesh::PAYLOAD_TEXT, 6, c.hash_size, c.own)),
                  c.relayed);
    }
}

TEST_F(Forwarding, RelayWaitsAndReceiveDelay) {
    rep.kit.radio.setAirtime(100, 0);  // every frame 100 ms on the air
    prefs.tx_delay_factor = 0.5f;
    mesh::Packet p;
    p.header = mesh::PAYLOAD_TEXT << 2 | mesh::ROUTE_FLOOD;
    p.payload_len = 10;
    auto &probe = rep.node;
    uint32_t max_seen = 0;
    for (int i = 0; i < 2000; i++) {
        uint32_t d = probe.getRetransmitDelay(&p);
        // Airtime times factor is 50 ms, and the wait may reach five times that. Many draws are
        // taken so that the largest shows the spread gets past 200.
        EXPECT_LE(d, 250u);
        max_seen = std::max(max_seen, d);
    }
    EXPECT_GT(max_seen, 200u);
    prefs.tx_delay_factor = 0;
    EXPECT_EQ(probe.getRetransmitDelay(&p), 0u);

    prefs.rx_delay_base = 0;
    EXPECT_EQ(probe.calcRxDelay(0.1f, 500), 0);
    prefs.rx_delay_base = -1;
    EXPECT_EQ(probe.calcRxDelay(0.1f, 500), 0);
    prefs.rx_delay_base = 10;
    // With base 10 and the same 500, a first argument of 0.85 gives no wait while 0.2 gives at
    // least 50.
    EXPECT_EQ(probe.calcRxDelay(0.85f, 500), 0);
    EXPECT_GT(probe.calcRxDelay(0.2f, 500), 49);

    prefs.agc_reset_interval = 10;
    EXPECT_EQ(probe.getAGCResetInterval(), 40000);
}

TEST_F(Forwarding, DirectlyHeardFloodAdvertIsRecordedAndRelayed) {
    ManualClock &c = clock;
    RepeaterKit other(c, 9, 0x33);
    other.node.sendSelfAdvertisement(0, true);
    for (int i = 0; i < 5; i++) {
        other.node.loop();
        c.advance(100);
    }
    ASSERT_GE(other.kit.radio.sentCount(), 1);
    const Frame &f = other.kit.radio.lastSent();
    EXPECT_TRUE(relays(std::vector<uint8_t>(f.bytes, f.bytes + f.len)));
    EXPECT_EQ(rep.node.getNeighbours()[0].heard_timestamp, rep.kit.rtc.getCurrentTime());
    // Slot 0 must hold the sender, the only other node heard in this test.
    EXPECT_TRUE(rep.node.getNeighbours()[0].id.matches(other.node.self_id));
}
