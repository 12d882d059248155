// Receive and routing: what reaches the hooks, what is forwarded, with which priority,
// delay and path, and what duplicate suppression keeps out.
#include <gtest/gtest.h>

#include "MeshTestBase.h"
#include "Utils.h"

namespace {

using mesh::Packet;

using MeshRouting = MeshTestBase;

// Forwarding is switched on so that the empty outbound queue shows the datagram was consumed here,
// rather than held back for lack of permission. The full free count at the end shows that the
// packet taken from the pool for reception went back to it.
TEST_F(MeshRouting, FloodForUsIsDeliveredOnceAndNotReflooded) {
    self.allow_forward = true;
    hear(text(mesh::ROUTE_FLOOD, {0x10, 0x11}, "ping"));
    ASSERT_EQ(self.count(HookCall::PEER_DATA), 1);
    const HookCall *c = self.last(HookCall::PEER_DATA);
    EXPECT_EQ(c->type, mesh::PAYLOAD_TEXT);
    EXPECT_EQ(c->index, 0);
    ASSERT_EQ(c->len, 16u);  // whole blocks, zero-filled
    EXPECT_EQ(std::memcmp(c->data, "ping\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
    EXPECT_EQ(kit.mgr.getOutboundTotal(), 0);
    EXPECT_EQ(kit.mgr.getFreeCount(), NodeKit::POOL_SIZE);
}

// A packet is recognised by its content, not by how it travelled. The first repeat has a longer
// path; the second has another route type and a transport code. Both must still match what was
// entered for the originals, or a flood would be delivered and relayed again for each way it can
// reach a node.
TEST_F(MeshRouting, SecondCopyOverAnotherPathIsIgnored) {
    self.allow_forward = true;
    Packet for_us = text(mesh::ROUTE_FLOOD, {0x10});
    Packet for_other = received(peer.createDatagram(mesh::PAYLOAD_TEXT, strangerIdentity(), secret,
                                                    reinterpret_cast<const uint8_t *>("x"), 1),
                                mesh::ROUTE_FLOOD, {0x10});

    hear(for_us);
    hear(for_other);
    ASSERT_EQ(kit.mgr.queuedCount(), 1);  // the one not for us was forwarded

    Packet again = for_us;
    again.setPathHashCount(2);
    again.path[1] = 0x77;
    Packet other_again = for_other;
    // The low two header bits hold the route type. Clearing only those keeps the payload type, so
    // the packet stays the same one under another kind of flood.
    other_again.header = uint8_t((other_again.header & ~3) | mesh::ROUTE_SCOPED_FLOOD);
    other_again.transport_codes[0] = 0x1234;
    hear(again);
    hear(other_again);
    EXPECT_EQ(self.count(HookCall::PEER_DATA), 1);
    EXPECT_EQ(kit.mgr.queuedCount(), 1);
    EXPECT_EQ(kit.tables.getNumFloodDups(), 2u);
}

// The priority of a forwarded flood is the hop count after our own hash has been added: three
// hashes on arrival give four and priority 4. An acknowledgement goes to the hook and is forwarded
// as well, since receiving it does not consume it.
TEST_F(MeshRouting, FloodForwardAppendsOurHashWithHopPriority) {
    self.allow_forward = true;
    self.fixed_retransmit_delay = true;
    self.retransmit_delay = 77;
    Packet p = ack(mesh::ROUTE_FLOOD, {0x01, 0x02, 0x03}, 0xCAFE);
    mesh::DispatcherAction a = self.onRecvPacket(&p);
    ASSERT_TRUE(isRetransmit(a));
    EXPECT_EQ(priorityOf(a), 4);
    EXPECT_EQ(delayOf(a), 77u);
    ASSERT_EQ(p.getPathHashCount(), 4);
    EXPECT_EQ(p.path[3], SELF_HASH);
    EXPECT_EQ(self.count(HookCall::ACK), 1);
}

TEST_F(MeshRouting, FloodForwardRespectsHopAndPathLimits) {
    // Two limits meet here. The count may not pass 63, so 62 one-byte hashes can grow by one but
    // 63 cannot, although 64 bytes would fit. The path may not pass 64 bytes: 31 two-byte hashes
    // grow to 32 x 2 = 64 and pass, 32 would need 66; 20 three-byte hashes grow to 63 bytes, 21
    // would need 66.
    struct Case {
        uint8_t count, size;
        bool forwarded;
    } cases[] = {
        {62, 1, true}, {63, 1, false}, {31, 2, true}, {32, 2, false},
        {20, 3, true}, {21, 3, false}, {0, 3, true},
    };
    self.allow_forward = true;
    // The code changes with each case because the payload identifies the packet. With a fixed code
    // the later cases would be dropped as duplicates, whatever their path looked like.
    uint32_t code = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.count) << " x " << int(c.size));
        Packet p = ack(mesh::ROUTE_FLOOD, {}, code++);
        std::memset(p.path, 0x42, sizeof(p.path));
        p.setPathHashSizeAndCount(c.size, c.count);
        mesh::DispatcherAction a = self.onRecvPacket(&p);
        EXPECT_EQ(isRetransmit(a), c.forwarded);
        if (!c.forwarded) continue;
        EXPECT_EQ(p.getPathHashCount(), c.count + 1);
        EXPECT_EQ(priorityOf(a), c.count + 1);
        // Our hash is as wide as those already in the path and starts right behind them, at count
        // x size. With 20 hashes of 3 bytes, the first 3 bytes of our public key land at offset
        // 60.
        EXPECT_EQ(std::memcmp(&p.path[c.count * c.size], selfIdentity().pub_key, c.size), 0);
    }
}

// Permission governs relaying alone: the acknowledgement still reaches the hook, and the path must
// be left without our hash when the packet is not sent on.
TEST_F(MeshRouting, NothingIsForwardedWithoutPermission) {
    Packet p = ack(mesh::ROUTE_FLOOD, {0x01}, 5);
    EXPECT_EQ(self.onRecvPacket(&p), mesh::ACTION_RELEASE);
    EXPECT_EQ(self.count(HookCall::ACK), 1);
    EXPECT_EQ(p.getPathHashCount(), 1);
}

TEST_F(MeshRouting, DefaultFloodDelayIsOneOfFiveAirtimeSlots) {
    self.allow_forward = true;
    for (uint32_t slot = 0; slot < 5; slot++) {
        SCOPED_TRACE(slot);
        // The fixed random value picks the slot directly, giving delays of 0, 14, 28, 42 and 56
        // ms. The acknowledgement code moves along with it so that no round is taken for a repeat
        // of the one before.
        kit.rng.setFixed(slot);
        Packet p = ack(mesh::ROUTE_FLOOD, {0x01}, 100 + slot);
        mesh::DispatcherAction a = self.onRecvPacket(&p);
        // Raw length after our hash: 2 + 2 + 4 = 8 bytes, airtime 28 ms, slot 14 ms.
        EXPECT_EQ(delayOf(a), 14 * slot);
    }
}

// On a direct route the first hash names the next hop. When it is ours, it is cut off at its full
// width and the rest moves to the front, so the stranger comes first. Passing through has priority
// 0 and uses the direct delay. The texts "a" and "b" keep the second hash size from being dropped
// as a repeat of the first.
TEST_F(MeshRouting, DirectNextHopStripsOurHash) {
    self.allow_forward = true;
    self.direct_delay = 33;
    for (uint8_t size : {1, 2}) {
        SCOPED_TRACE(int(size));
        Packet p = text(mesh::ROUTE_DIRECT, {}, size == 1 ? "a" : "b");
        std::memcpy(p.path, selfIdentity().pub_key, size);
        std::memset(&p.path[size], STRANGER_HASH, size);
        p.setPathHashSizeAndCount(size, 2);
        mesh::DispatcherAction a = self.onRecvPacket(&p);
        ASSERT_TRUE(isRetransmit(a));
        EXPECT_EQ(priorityOf(a), 0);
        EXPECT_EQ(delayOf(a), 33u);
        EXPECT_EQ(p.getPathHashCount(), 1);
        EXPECT_EQ(p.path[0], STRANGER_HASH);
        EXPECT_EQ(self.count(HookCall::PEER_DATA), 0);  // only passing through

        // Our hash is put back in front, so the copy once more names us as next hop. Its route
        // would let it through, which leaves the seen table as the reason for dropping it. For
        // two-byte hashes the second key byte has to be restored too.
        Packet again = p;
        again.path[0] = SELF_HASH;
        again.path[size - 1] = selfIdentity().pub_key[size - 1];
        again.setPathHashCount(2);
        EXPECT_EQ(self.onRecvPacket(&again), mesh::ACTION_RELEASE);  // seen
    }
}

// We are on both routes but not first, so it is not our turn and nothing may be sent, even with
// forwarding allowed. Acknowledgements differ from texts in that the hook is told before the route
// is considered.
TEST_F(MeshRouting, DirectPacketForSomeoneElseIsDropped) {
    self.allow_forward = true;
    Packet t = text(mesh::ROUTE_DIRECT, {STRANGER_HASH, SELF_HASH});
    EXPECT_EQ(self.onRecvPacket(&t), mesh::ACTION_RELEASE);

    Packet a = ack(mesh::ROUTE_DIRECT, {STRANGER_HASH, SELF_HASH}, 0x01020304);
    EXPECT_EQ(self.onRecvPacket(&a), mesh::ACTION_RELEASE);
    ASSERT_EQ(self.count(HookCall::ACK), 1);  // overheard all the same
    EXPECT_EQ(self.last(HookCall::ACK)->value, 0x01020304u);
    EXPECT_EQ(kit.mgr.queuedCount(), 0);
}

TEST_F(MeshRouting, DirectAckIsRepeatedAsMultiPartAcks) {
    // The waits add up from copy to copy, each multi-part one adding the direct delay plus 300 ms.
    // With a direct delay of 50 the first goes at 350 and the second at 700; the plain
    // acknowledgement adds nothing and shares the time of the last multi-part copy.
    struct Case {
        uint32_t direct_delay;
        uint32_t multi2, multi1, plain;
    } cases[] = {{0, 300, 600, 600}, {50, 350, 700, 700}};
    self.allow_forward = true;
    self.extra_acks = 2;
    uint32_t code = 0xA1B2C3D4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.direct_delay);
        self.direct_delay = c.direct_delay;
        // The log is read by index below, so entries from the previous case must go first. The
        // clock stands still during the call, which is why the scheduled times can be compared
        // exactly.
        kit.mgr.clearLog();
        Packet p = ack(mesh::ROUTE_DIRECT, {SELF_HASH, STRANGER_HASH}, code++);
        uint32_t now = uint32_t(clock.now());
        EXPECT_EQ(self.onRecvPacket(&p), mesh::ACTION_RELEASE);
        ASSERT_EQ(kit.mgr.queuedCount(), 3);
        // The high four bits of a multi-part first byte count the copies still to come: 0x23 has
        // two left, 0x13 has one. The plain acknowledgement has no such byte and starts with the
        // code itself.
        struct Want {
            uint8_t type;
            uint8_t first_byte;
            uint32_t at;
        } want[] = {{mesh::PAYLOAD_MULTIPART, 0x23, c.multi2},
                    {mesh::PAYLOAD_MULTIPART, 0x13, c.multi1},
                    {mesh::PAYLOAD_ACK, p.payload[0], c.plain}};
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            const auto &q = kit.mgr.queued(i);
            EXPECT_EQ(q.priority, 0);
            EXPECT_EQ(q.scheduled_for, now + want[i].at);
            EXPECT_EQ(q.packet->getPayloadType(), want[i].type);
            EXPECT_EQ(q.packet->getRouteType(), mesh::ROUTE_DIRECT);
            EXPECT_EQ(q.packet->payload[0], want[i].first_byte);
            EXPECT_EQ(q.packet->getPathHashCount(), 1);
            EXPECT_EQ(q.packet->path[0], STRANGER_HASH);
            if (i < 2) {
                EXPECT_FALSE(kit.tables.wasSeen(q.packet));  // new, not entered
            }
        }
        // The code starts at byte 1 of a multi-part payload, behind the count byte. The queued
        // packets are then handed back to the pool for the next case; this has to follow the
        // checks, because the log entries point at those same packets.
        EXPECT_EQ(std::memcmp(&kit.mgr.queued(0).packet->payload[1], p.payload, 4), 0);
        while (kit.mgr.getOutboundTotal() > 0) self.releasePacket(kit.mgr.removeOutboundByIdx(0));
    }
}

// The plain form and the multi-part form are told apart, but two multi-part copies count as one
// packet even though their remaining counts differ. Three arrivals therefore give two hook calls.
// The code bytes 9, 8, 7, 6 are read with the lowest byte first, giving 0x06070809.
TEST_F(MeshRouting, MultiPartAckCountsOnceBesideThePlainOne) {
    const uint8_t code[4] = {9, 8, 7, 6};
    Packet plain = received(peer.createAck(code, 4), mesh::ROUTE_FLOOD, {0x01});
    Packet multi2 = received(peer.createMultiAck(code, 4, 2), mesh::ROUTE_FLOOD, {0x01});
    Packet multi1 = received(peer.createMultiAck(code, 4, 1), mesh::ROUTE_FLOOD, {0x02});
    self.allow_forward = true;
    EXPECT_TRUE(isRetransmit(self.onRecvPacket(&plain)));
    EXPECT_EQ(self.onRecvPacket(&multi2), mesh::ACTION_RELEASE);  // never forwarded
    EXPECT_EQ(self.onRecvPacket(&multi1), mesh::ACTION_RELEASE);
    ASSERT_EQ(self.count(HookCall::ACK), 2);
    EXPECT_EQ(self.last(HookCall::ACK)->value, 0x06070809u);
    EXPECT_EQ(self.last(HookCall::ACK)->type, mesh::PAYLOAD_MULTIPART);
}

// A multi-part acknowledgement on a direct route leaves this node as a plain one: the count byte
// is dropped, so five payload bytes become four, and our hash is removed from the path. The
// original packet is released and a separate one is queued.
TEST_F(MeshRouting, DirectMultiPartAckIsPassedOnOnce) {
    self.allow_forward = true;
    const uint8_t code[4] = {1, 2, 3, 4};
    Packet m1 =
        received(peer.createMultiAck(code, 4, 1), mesh::ROUTE_DIRECT, {SELF_HASH, STRANGER_HASH});
    Packet m0 =
        received(peer.createMultiAck(code, 4, 0), mesh::ROUTE_DIRECT, {SELF_HASH, STRANGER_HASH});
    uint32_t now = uint32_t(clock.now());
    EXPECT_EQ(self.onRecvPacket(&m1), mesh::ACTION_RELEASE);
    EXPECT_EQ(self.onRecvPacket(&m0), mesh::ACTION_RELEASE);
    ASSERT_EQ(kit.mgr.queuedCount(), 1);  // the second copy counts as the same
    const auto &q = kit.mgr.queued(0);
    EXPECT_EQ(q.scheduled_for, now + 600);  // (remaining 1 + 1) x 300
    EXPECT_EQ(q.packet->getPayloadType(), mesh::PAYLOAD_ACK);
    EXPECT_EQ(q.packet->payload_len, 4);
    EXPECT_EQ(q.packet->path[0], STRANGER_HASH);
    EXPECT_EQ(q.packet->getPathHashCount(), 1);
}

// A trace built by hand: 2-byte route hashes [stranger, self, peer].
struct TraceCase : MeshTestBase {
    // In a trace the path holds one SNR byte per hop passed, while the route lies in the payload
    // from byte 9 on. The number of SNRs thus also says whose turn it is: 0 points at the
    // stranger, 1 at us, 2 at the peer, and 3 past the end. The flag value 1 goes with two-byte
    // hashes, so the payload is 9 + 6 = 15 bytes long.
    Packet trace(uint8_t snrs_so_far) {
        Packet p = received(peer.createTrace(0x11223344, 0x55667788, 1), mesh::ROUTE_DIRECT);
        uint8_t hashes[6] = {
            STRANGER_HASH, 0x01, selfIdentity().pub_key[0], selfIdentity().pub_key[1],
            PEER_HASH,     0x02};
        std::memcpy(&p.payload[9], hashes, 6);
        p.payload_len = 15;
        p.path_len = snrs_so_far;
        for (int i = 0; i < snrs_so_far; i++) p.path[i] = uint8_t(10 + i);
        p._snr = -7;
        return p;
    }
};

TEST_F(TraceCase, ForwardedWithOurSnrWhenWeAreNext) {
    self.allow_forward = true;
    self.direct_delay = 9;
    Packet p = trace(1);
    mesh::DispatcherAction a = self.onRecvPacket(&p);
    ASSERT_TRUE(isRetransmit(a));
    EXPECT_EQ(priorityOf(a), 5);
    EXPECT_EQ(delayOf(a), 9u);
    EXPECT_EQ(p.path_len, 2);
    EXPECT_EQ(int8_t(p.path[1]), -7);

    // The repeat is built anew because forwarding has changed the first packet: with two SNRs in
    // its path it would now point at the peer, and would be dropped for that instead of for having
    // been seen.
    Packet again = trace(1);
    EXPECT_EQ(self.onRecvPacket(&again), mesh::ACTION_RELEASE);  // seen
    EXPECT_EQ(self.count(HookCall::TRACE), 0);
}

TEST_F(TraceCase, NotForwardedOutOfTurnOrWithoutPermission) {
    Packet p = trace(1);
    EXPECT_EQ(self.onRecvPacket(&p), mesh::ACTION_RELEASE);  // forwarding not allowed
    self.allow_forward = true;
    Packet q = trace(0);  // the stranger's turn
    EXPECT_EQ(self.onRecvPacket(&q), mesh::ACTION_RELEASE);
    Packet r = trace(2);  // the peer's turn
    EXPECT_EQ(self.onRecvPacket(&r), mesh::ACTION_RELEASE);
    EXPECT_EQ(self.count(HookCall::TRACE), 0);
}

// Three SNRs of a three-hop route put the next hash at offset 3 x 2 = 6, which is the end of the
// hash bytes. The trace is then complete and goes to the hook, with no need for permission to
// forward. The reported length is that of the route hashes in bytes.
TEST_F(TraceCase, EndOfRouteIsReported) {
    Packet p = trace(3);
    EXPECT_EQ(self.onRecvPacket(&p), mesh::ACTION_RELEASE);
    ASSERT_EQ(self.count(HookCall::TRACE), 1);
    const HookCall *c = self.last(HookCall::TRACE);
    EXPECT_EQ(c->value, 0x11223344u);
    EXPECT_EQ(c->type, 1);
    EXPECT_EQ(c->len, 6u);
}

// None of these may be mistaken for a finished route. A path length of 64 would point at offset
// 128, far beyond the 6 hash bytes; 8 bytes of payload do not even fill the 9 ahead of the hashes;
// and in the last one offset 2 is still short of the end at 3, but leaves no room for a whole
// hash.
TEST_F(TraceCase, MalformedTracesAreDropped) {
    self.allow_forward = true;
    Packet too_many = trace(1);
    too_many.path_len = 64;
    Packet too_short = trace(1);
    too_short.payload_len = 8;
    Packet partial_hash = trace(1);
    partial_hash.payload_len = 9 + 3;  // our 2-byte hash would start at 2 and end past 3
    partial_hash.path_len = 1;
    EXPECT_EQ(self.onRecvPacket(&too_many), mesh::ACTION_RELEASE);
    EXPECT_EQ(self.onRecvPacket(&too_short), mesh::ACTION_RELEASE);
    EXPECT_EQ(self.onRecvPacket(&partial_hash), mesh::ACTION_RELEASE);
    EXPECT_EQ(self.count(HookCall::TRACE), 0);
}

TEST_F(TraceCase, FullSnrListIsNotExtended) {
    self.allow_forward = true;
    Packet p = received(peer.createTrace(1, 2, 0), mesh::ROUTE_DIRECT);
    // Our hash stands at every position, so it is our turn at any SNR count and the outcome
    // depends on the room left: 63 entries may not become 64, while 62 may become 63. Trying the
    // full list first also shows that refusing it does not stop the later packet from being
    // forwarded.
    for (int i = 0; i < 64; i++) p.payload[9 + i] = SELF_HASH;
    p.payload_len = 9 + 64;
    p.path_len = 63;
    EXPECT_EQ(self.onRecvPacket(&p), mesh::ACTION_RELEASE);
    p.path_len = 62;
    EXPECT_TRUE(isRetransmit(self.onRecvPacket(&p)));
    EXPECT_EQ(p.path_len, 63);
}

TEST_F(MeshRouting, PeerCandidatesAreTriedInOrder) {
    // Two more peers share the peer's hash byte; only the real one's secret opens it.
    RecordingMesh twin_self(kit, selfIdentity());
    // The seeds 31 and 32 give different keys with the same leading hash byte. A hash byte can
    // only narrow the search; the secret decides. The two wrong candidates are added first, so
    // index 2 proves that failing on them does not end the search.
    mesh::LocalIdentity twin1 = makeIdentityWithHash(PEER_HASH, 31);
    mesh::LocalIdentity twin2 = makeIdentityWithHash(PEER_HASH, 32);
    twin_self.addPeer(twin1);
    twin_self.addPeer(twin2);
    twin_self.addPeer(peerIdentity());
    Packet p = text(mesh::ROUTE_FLOOD, {}, "who");
    twin_self.onRecvPacket(&p);
    ASSERT_EQ(twin_self.count(HookCall::PEER_DATA), 1);
    EXPECT_EQ(twin_self.last(HookCall::PEER_DATA)->index, 2);
}

// The destination hash is ours, but one byte may belong to several nodes. When no known peer's
// secret opens the datagram it may be meant for another of them, so it is relayed like foreign
// traffic and entered as seen.
TEST_F(MeshRouting, DatagramNobodyOpensIsStillForwarded) {
    self.allow_forward = true;
    self.n_peers = 0;
    Packet p = text(mesh::ROUTE_FLOOD, {0x01});
    EXPECT_TRUE(isRetransmit(self.onRecvPacket(&p)));
    EXPECT_EQ(self.count(HookCall::PEER_DATA), 0);
    EXPECT_TRUE(kit.tables.wasSeen(&p));
}

struct PathReturnCase : MeshTestBase {
    // A path return from the peer whose inner route is [0x61, 0x62]; tag makes it unique.
    Packet pathReturn(uint8_t route_type, std::initializer_list<uint8_t> travelled,
                      uint8_t tag = 9) {
        // The inner route is sealed in the payload and is what the peer wants us to learn. The
        // travelled path is the way this packet itself came. The bytes differ (0x61, 0x62 here,
        // 0x44, 0x45 in the tests) so that mixing up the two would show.
        const uint8_t route[2] = {0x61, 0x62};
        const uint8_t extra[3] = {7, 8, tag};
        return received(peer.createPathReturn(selfIdentity(), secret, route, 2, 0x31, extra, 3),
                        route_type, travelled);
    }
};

TEST_F(PathReturnCase, DeliveredWithRouteAndExtra) {
    Packet p = pathReturn(mesh::ROUTE_FLOOD, {0x44, 0x45});
    EXPECT_EQ(self.onRecvPacket(&p), mesh::ACTION_RELEASE);
    ASSERT_EQ(self.count(HookCall::PEER_PATH), 1);
    const HookCall *c = self.last(HookCall::PEER_PATH);
    EXPECT_EQ(c->path_len, 2);
    EXPECT_EQ(c->path[0], 0x61);
    EXPECT_EQ(c->path[1], 0x62);
    EXPECT_EQ(c->extra_type, 0x01);  // low 4 bits
    // The plaintext is one length byte, two route bytes, one type byte and the extra data, filled
    // up to a 16-byte block. The extra length covers the fill: 12 bytes are reported although 3
    // were sent, so a reader of the extra data must know its real size.
    EXPECT_EQ(c->extra_len, 16u - 1 - 2 - 1);
    EXPECT_EQ(c->data[0], 7);
    EXPECT_EQ(kit.mgr.queuedCount(), 0);  // the hook did not ask for an answer
}

TEST_F(PathReturnCase, AnsweredOnlyWhenAskedAndFlooded) {
    struct Case {
        bool answer;
        uint8_t route;
        bool answered;
    } cases[] = {{true, mesh::ROUTE_FLOOD, true},
                 {false, mesh::ROUTE_FLOOD, false},
                 {true, mesh::ROUTE_DIRECT, false}};
    uint8_t tag = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.answer << "/" << int(c.route));
        self.answer_path_return = c.answer;
        kit.mgr.clearLog();
        // Each packet needs its own tag or the seen table would swallow the later cases. After the
        // increment the tag equals the number of packets heard so far, and so serves as the
        // expected hook count below.
        Packet p = pathReturn(c.route, {}, tag++);
        // Only the flooded packet gets a travelled path. On a direct route, hashes left in the
        // path would mean that the packet is still under way, and it would not be opened here.
        if (c.route == mesh::ROUTE_FLOOD) {
            p.path[0] = 0x44;
            p.path[1] = 0x45;
            p.setPathHashCount(2);
        }
        uint32_t now = uint32_t(clock.now());
        self.onRecvPacket(&p);
        EXPECT_EQ(self.count(HookCall::PEER_PATH), tag);
        ASSERT_EQ(kit.mgr.queuedCount(), c.answered ? 1 : 0);
        if (!c.answered) continue;

        const auto &q = kit.mgr.queued(0);
        EXPECT_EQ(q.priority, 1);
        EXPECT_EQ(q.scheduled_for, now + 500);
        Packet *ans = q.packet;
        EXPECT_EQ(ans->getPayloadType(), mesh::PAYLOAD_PATH_RETURN);
        EXPECT_EQ(ans->getRouteType(), mesh::ROUTE_DIRECT);
        ASSERT_EQ(ans->path_len, 2);  // along the route the peer told us
        EXPECT_EQ(ans->path[0], 0x61);
        EXPECT_EQ(ans->payload[0], PEER_HASH);
        EXPECT_EQ(ans->payload[1], SELF_HASH);

        // The peer opens it and learns the way we heard it: [0x44, 0x45].
        Packet at_peer = *ans;
        // Emptying the path stands for the hops having been made: the packet is now at the end of
        // its direct route. The copy is taken before the queued packet goes back to the pool.
        at_peer.path_len = 0;
        self.releasePacket(kit.mgr.removeOutboundByIdx(0));
        peer.onRecvPacket(&at_peer);
        ASSERT_EQ(peer.count(HookCall::PEER_PATH), 1);
        const HookCall *got = peer.last(HookCall::PEER_PATH);
        EXPECT_EQ(got->path_len, 2);
        EXPECT_EQ(got->path[0], 0x44);
        EXPECT_EQ(got->path[1], 0x45);
        EXPECT_EQ(got->extra_type, 0x0F);  // 0xFF: no extra, then 4 random bytes
        EXPECT_EQ(got->extra_len, 16u - 1 - 2 - 1);
    }
}

// The payload is sealed with the right secret, so decryption succeeds and the length byte inside
// is what fails. Its top two bits give the hash size and the low six the count: 0xC1 has size bits
// 3, 0x7F claims 63 hashes of 2 bytes, or 126, and 0x3F claims 63 bytes where one block of 16 was
// decrypted.
TEST_F(PathReturnCase, BadInnerPathIsNotDeliveredAndStillForwarded) {
    struct Case {
        const char *name;
        uint8_t plain[20];
        int len;
    } cases[] = {
        {"size bits 3", {0xC1, 0x05, 0xFF}, 3},
        {"too long", {0x7F}, 1},
        {"past the plaintext", {0x3F, 0x01}, 2},  // 63 bytes claimed, 16 decrypted
    };
    self.allow_forward = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t prefix_and_sealed[mesh::MAX_PAYLOAD_BYTES];
        // The packet is put together by hand: destination hash, source hash, then the sealed part.
        // It is created as raw data and its header rewritten afterwards, with the payload type
        // shifted above the two route bits.
        prefix_and_sealed[0] = SELF_HASH;
        prefix_and_sealed[1] = PEER_HASH;
        int n = mesh::Utils::encryptThenMAC(secret, &prefix_and_sealed[2], c.plain, c.len);
        Packet *built = peer.createRawData(prefix_and_sealed, size_t(2 + n));
        built->header = uint8_t(mesh::PAYLOAD_PATH_RETURN << 2);
        Packet p = received(built, mesh::ROUTE_FLOOD, {0x01});
        EXPECT_TRUE(isRetransmit(self.onRecvPacket(&p)));
    }
    EXPECT_EQ(self.count(HookCall::PEER_PATH), 0);
}

struct AdvertCase : MeshTestBase {
    // An advertisement signed over `signed_len` of the `len` application bytes.
    Packet advert(const mesh::LocalIdentity &id, int len, int signed_len) {
        // An advert without application data supplies the first 36 bytes. The signature takes
        // bytes 36 to 99 and the application data starts at 100, but the signed message skips the
        // signature and joins the two parts. The data is therefore written to both places before
        // signing. The buffer has room for 64 data bytes.
        Packet p = received(peer.createAdvert(id, nullptr, 0), mesh::ROUTE_FLOOD);
        uint8_t msg[36 + 64];
        std::memcpy(msg, p.payload, 36);
        for (int i = 0; i < len; i++) p.payload[100 + i] = msg[36 + i] = uint8_t('a' + i % 26);
        id.sign(&p.payload[36], msg, 36 + signed_len);
        p.payload_len = uint16_t(100 + len);
        return p;
    }
};

// Verification works on the data after it has been cut to 32 bytes. A signature over those 32
// holds although 40 were sent, and one over all 40 fails. The cut applies to checking and
// reporting; the packet keeps its 100 + 40 bytes when it is relayed.
TEST_F(AdvertCase, LongAppDataIsCutToThirtyTwoBytes) {
    self.allow_forward = true;
    Packet good = advert(peerIdentity(), 40, 32);
    EXPECT_TRUE(isRetransmit(self.onRecvPacket(&good)));
    ASSERT_EQ(self.count(HookCall::ADVERT), 1);
    const HookCall *c = self.last(HookCall::ADVERT);
    EXPECT_EQ(c->len, 32u);
    EXPECT_EQ(c->type, PEER_HASH);
    EXPECT_EQ(c->value, FakeRtc().getCurrentTime());
    EXPECT_EQ(good.payload_len, 140);  // forwarded whole

    Packet signed_all = advert(strangerIdentity(), 40, 40);
    EXPECT_EQ(self.onRecvPacket(&signed_all), mesh::ACTION_RELEASE);
    EXPECT_EQ(self.count(HookCall::ADVERT), 1);
    EXPECT_TRUE(kit.tables.wasSeen(&signed_all));  // entered although rejected
}

TEST_F(AdvertCase, OwnAdvertIsIgnoredWithoutAnyCheck) {
    self.allow_forward = true;
    Packet own = advert(selfIdentity(), 0, 0);
    own.payload[40] ^= 1;  // a bad signature would be entered in the seen table
    EXPECT_EQ(self.onRecvPacket(&own), mesh::ACTION_RELEASE);
    EXPECT_FALSE(kit.tables.wasSeen(&own));
    EXPECT_EQ(self.count(HookCall::ADVERT), 0);
}

// Both channels have the same hash byte, so the first is tried with the wrong secret before the
// second opens the datagram. Unlike a text for a single peer, a group datagram is still forwarded
// after being opened, because other members may be further out. A datagram for an unknown channel
// is relayed unread.
TEST_F(MeshRouting, GroupDatagramOpensWithTheMatchingChannel) {
    mesh::GroupChannel wrong{}, right{};
    wrong.hash[0] = right.hash[0] = 0x99;
    std::memset(wrong.secret, 1, sizeof(wrong.secret));
    std::memset(right.secret, 2, sizeof(right.secret));
    self.addChannel(wrong);
    self.addChannel(right);
    self.allow_forward = true;
    const uint8_t msg[] = "to all";
    Packet p = received(peer.createGroupDatagram(mesh::PAYLOAD_GROUP_TEXT, right, msg, 6),
                        mesh::ROUTE_FLOOD);
    EXPECT_TRUE(isRetransmit(self.onRecvPacket(&p)));
    ASSERT_EQ(self.count(HookCall::GROUP), 1);
    EXPECT_EQ(self.last(HookCall::GROUP)->index, 2);  // opened by the second channel
    EXPECT_EQ(std::memcmp(self.last(HookCall::GROUP)->data, msg, 6), 0);

    mesh::GroupChannel unknown{};
    unknown.hash[0] = 0x98;
    Packet q = received(peer.createGroupDatagram(mesh::PAYLOAD_GROUP_DATA, unknown, msg, 6),
                        mesh::ROUTE_FLOOD);
    EXPECT_TRUE(isRetransmit(self.onRecvPacket(&q)));
    EXPECT_EQ(self.count(HookCall::GROUP), 1);
}

TEST_F(MeshRouting, AnonymousRequestForUsIsConsumed) {
    self.allow_forward = true;
    uint8_t anon_secret[mesh::SECRET_BYTES];
    strangerIdentity().calcSharedSecret(anon_secret, selfIdentity());
    const uint8_t req[] = "login";
    Packet p = received(peer.createAnonDatagram(mesh::PAYLOAD_ANON_REQUEST, strangerIdentity(),
                                                selfIdentity(), anon_secret, req, 5),
                        mesh::ROUTE_FLOOD, {0x01});
    EXPECT_EQ(self.onRecvPacket(&p), mesh::ACTION_RELEASE);
    ASSERT_EQ(self.count(HookCall::ANON), 1);
    EXPECT_EQ(self.last(HookCall::ANON)->type, STRANGER_HASH);
    EXPECT_EQ(std::memcmp(self.last(HookCall::ANON)->data, req, 5), 0);

    // The secret is still the one shared with us, but the destination hash names the peer. The
    // request is therefore relayed and the hook count stays at one.
    Packet other = received(peer.createAnonDatagram(mesh::PAYLOAD_ANON_REQUEST, strangerIdentity(),
                                                    peerIdentity(), anon_secret, req, 5),
                            mesh::ROUTE_FLOOD, {0x01});
    EXPECT_TRUE(isRetransmit(self.onRecvPacket(&other)));
    EXPECT_EQ(self.count(HookCall::ANON), 1);
}

TEST_F(MeshRouting, ZeroHopControlOnlyFromANeighbour) {
    self.allow_forward = true;
    // The top bit of the first byte marks control data for direct neighbours. The packets after
    // the first depart from what was accepted: one has a hash in its path, even though it is ours,
    // one came by flood, and one starts with 0x01 instead of 0x81.
    const uint8_t data[] = {0x81, 0x02, 0x03};
    Packet direct = received(peer.createControlData(data, 3), mesh::ROUTE_DIRECT);
    EXPECT_EQ(self.onRecvPacket(&direct), mesh::ACTION_RELEASE);
    EXPECT_EQ(self.count(HookCall::CONTROL), 1);

    Packet relayed = received(peer.createControlData(data, 3), mesh::ROUTE_DIRECT, {SELF_HASH});
    EXPECT_EQ(self.onRecvPacket(&relayed), mesh::ACTION_RELEASE);
    Packet flooded = received(peer.createControlData(data, 3), mesh::ROUTE_FLOOD);
    EXPECT_EQ(self.onRecvPacket(&flooded), mesh::ACTION_RELEASE);
    const uint8_t plain[] = {0x01, 0x02};
    Packet no_bit = received(peer.createControlData(plain, 2), mesh::ROUTE_DIRECT);
    EXPECT_EQ(self.onRecvPacket(&no_bit), mesh::ACTION_RELEASE);
    EXPECT_EQ(self.count(HookCall::CONTROL), 1);
}

TEST_F(MeshRouting, RawDataOnlyByDirectRoute) {
    self.allow_forward = true;
    const uint8_t data[] = {1, 2, 3};
    Packet direct = received(peer.createRawData(data, 3), mesh::ROUTE_DIRECT);
    // The flooded packet is one byte shorter than the direct one, so the two differ in content. An
    // entry made for the direct packet cannot then be found when the seen table is asked about the
    // flooded one.
    Packet flood = received(peer.createRawData(data, 2), mesh::ROUTE_FLOOD);
    EXPECT_EQ(self.onRecvPacket(&direct), mesh::ACTION_RELEASE);
    EXPECT_EQ(self.onRecvPacket(&flood), mesh::ACTION_RELEASE);
    EXPECT_EQ(self.count(HookCall::RAW), 1);
    EXPECT_FALSE(kit.tables.wasSeen(&flood));
}

// The filter comes before both the hooks and the seen table. A filtered flood leaves no entry
// behind, so it cannot cause a later copy to be treated as a duplicate.
TEST_F(MeshRouting, FilteredFloodIsDroppedUnprocessed) {
    self.allow_forward = true;
    self.filter_floods = true;
    Packet p = text(mesh::ROUTE_FLOOD);
    EXPECT_EQ(self.onRecvPacket(&p), mesh::ACTION_RELEASE);
    EXPECT_EQ(self.totalCalls(), 0);
    EXPECT_FALSE(kit.tables.wasSeen(&p));
    Packet d = text(mesh::ROUTE_DIRECT, {}, "direct");  // the filter is for floods only
    self.onRecvPacket(&d);
    EXPECT_EQ(self.count(HookCall::PEER_DATA), 1);
}

TEST_F(MeshRouting, ShortPayloadsReachNoHookAndAreNotEntered) {
    struct Case {
        uint8_t type;
        uint16_t len;  // one below what the type needs
    } cases[] = {
        {mesh::PAYLOAD_REQUEST, 4},       {mesh::PAYLOAD_TEXT, 4},
        {mesh::PAYLOAD_PATH_RETURN, 4},   {mesh::PAYLOAD_ACK, 3},
        {mesh::PAYLOAD_ADVERT, 99},       {mesh::PAYLOAD_GROUP_TEXT, 3},
        {mesh::PAYLOAD_ANON_REQUEST, 35}, {mesh::PAYLOAD_MULTIPART, 4},
    };
    self.allow_forward = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.type));
        Packet p;
        p.header = uint8_t(c.type << 2 | mesh::ROUTE_FLOOD);
        p.path_len = 0;
        p.payload_len = c.len;
        std::memset(p.payload, 0, sizeof(p.payload));
        // The first byte is our own hash, so types that start with a destination are addressed to
        // us and the length is what stops them before the peer search. The multi-part case needs
        // 0x13 there to announce an acknowledgement, which takes 1 + 4 bytes and so fails at 4.
        p.payload[0] = SELF_HASH;
        if (c.type == mesh::PAYLOAD_MULTIPART) p.payload[0] = 0x13;
        EXPECT_EQ(self.onRecvPacket(&p), mesh::ACTION_RELEASE);
        EXPECT_FALSE(kit.tables.wasSeen(&p));
    }
    EXPECT_EQ(self.totalCalls(), 0);
    EXPECT_EQ(self.n_search_calls, 0);
}

TEST_F(MeshRouting, UnassignedTypesAndFloodedTracesAreDropped) {
    self.allow_forward = true;
    for (uint8_t type : {12, 13, 14, int(mesh::PAYLOAD_TRACE)}) {
        SCOPED_TRACE(int(type));
        Packet p;
        p.header = uint8_t(type << 2 | mesh::ROUTE_FLOOD);
        p.path_len = 0;
        // Twenty bytes filled with our hash keep the payload from being empty or addressed
        // elsewhere, so the drop comes from the type. A trace is refused here because it arrived
        // by flood; the same type is accepted on a direct route.
        p.payload_len = 20;
        std::memset(p.payload, SELF_HASH, 20);
        EXPECT_EQ(self.onRecvPacket(&p), mesh::ACTION_RELEASE);
    }
    EXPECT_EQ(self.totalCalls(), 0);
}

TEST_F(MeshRouting, BusyChannelRetryIsOneToThreeSlots) {
    struct Probe : RecordingMesh {
        using RecordingMesh::RecordingMesh;
        uint32_t retry() const { return getCADFailRetryDelay(); }
    } probe(kit, selfIdentity());
    // A slot is 120 ms and the random value is wrapped into one to three of them: 0, 1 and 2 give
    // 120, 240 and 360, and 3 starts again at 120. The wait is thus never zero.
    uint32_t expected[] = {120, 240, 360, 120};
    for (uint32_t v = 0; v < 4; v++) {
        kit.rng.setFixed(v);
        EXPECT_EQ(probe.retry(), expected[v]);
    }
}

}  // namespace
