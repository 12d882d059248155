// Packet construction and the send functions: payload layouts, size limits, route types,
// paths and priorities.
#include <gtest/gtest.h>

#include <functional>

#include "MeshTestBase.h"
#include "Utils.h"

namespace {

using mesh::Packet;

struct MeshConstruction : MeshTestBase {
    uint8_t data[mesh::MAX_PAYLOAD_BYTES];
    mesh::GroupChannel channel{};

    void SetUp() override {
        MeshTestBase::SetUp();
        // The bytes run from 1 to 184, all different and none zero, so shifted data and zero
        // padding both show up in comparisons.
        for (int i = 0; i < int(sizeof(data)); i++) data[i] = uint8_t(i + 1);
        channel.hash[0] = 0x99;
        std::memset(channel.secret, 0x42, sizeof(channel.secret));
    }

    // The packet's payload length, or -1 for null; the packet goes back to the pool.
    int built(Packet *p) {
        // Null is reported as -1 and not 0, so a refusal can't be mistaken for an empty payload.
        if (!p) return -1;
        int n = p->payload_len;
        self.releasePacket(p);
        return n;
    }
};

// Encrypted payloads are a clear prefix, a 2-byte MAC and whole 16-byte blocks. A datagram of 167
// bytes rounds up to 176, and with two hashes and the MAC gives 180. The limit applies to the
// plain length: 168 would also round to 176, yet is refused. A path return shares 161 bytes
// between path and extra, so 64 + 97 passes and 64 + 98 does not.
TEST_F(MeshConstruction, SizeLimitsAndPayloadLengths) {
    const mesh::Identity &dest = peerIdentity();
    struct Case {
        const char *name;
        // Kept as a function so the packet is built when its case runs. The pool check after each
        // case would fail if all packets were made up front.
        std::function<Packet *()> make;
        int payload_len;  // -1: refused
    } cases[] = {
        {"datagram 167",
         [&] { return self.createDatagram(mesh::PAYLOAD_TEXT, dest, secret, data, 167); }, 180},
        {"datagram 168",
         [&] { return self.createDatagram(mesh::PAYLOAD_TEXT, dest, secret, data, 168); }, -1},
        {"datagram 0",
         [&] { return self.createDatagram(mesh::PAYLOAD_REQUEST, dest, secret, data, 0); }, 4},
        {"datagram type 3",
         [&] { return self.createDatagram(mesh::PAYLOAD_ACK, dest, secret, data, 5); }, -1},
        {"anon 136",
         [&] {
             return self.createAnonDatagram(mesh::PAYLOAD_ANON_REQUEST, selfIdentity(), dest,
                                            secret, data, 136);
         },
         179},
        {"anon 137",
         [&] {
             return self.createAnonDatagram(mesh::PAYLOAD_ANON_REQUEST, selfIdentity(), dest,
                                            secret, data, 137);
         },
         -1},
        {"anon wrong type",
         [&] {
             return self.createAnonDatagram(mesh::PAYLOAD_TEXT, selfIdentity(), dest, secret, data,
                                            5);
         },
         -1},
        {"group 168",
         [&] { return self.createGroupDatagram(mesh::PAYLOAD_GROUP_DATA, channel, data, 168); },
         179},
        {"group 169",
         [&] { return self.createGroupDatagram(mesh::PAYLOAD_GROUP_TEXT, channel, data, 169); },
         -1},
        {"group wrong type",
         [&] { return self.createGroupDatagram(mesh::PAYLOAD_TEXT, channel, data, 5); }, -1},
        {"path return bare",
         [&] { return self.createPathReturn(dest, secret, data, 0, 0, nullptr, 0); }, 20},
        {"path return 161 extra",
         [&] { return self.createPathReturn(dest, secret, data, 0, 1, data, 161); }, 180},
        {"path return 162 extra",
         [&] { return self.createPathReturn(dest, secret, data, 0, 1, data, 162); }, -1},
        {"path return 64 + 97",
         [&] { return self.createPathReturn(dest, secret, data, 0x60, 1, data, 97); }, 180},
        {"path return 64 + 98",
         [&] { return self.createPathReturn(dest, secret, data, 0x60, 1, data, 98); }, -1},
        {"path return bad path",
         [&] { return self.createPathReturn(dest, secret, data, 0xC1, 1, data, 1); }, -1},
        {"advert 0", [&] { return self.createAdvert(selfIdentity(), data, 0); }, 100},
        {"advert 32", [&] { return self.createAdvert(selfIdentity(), data, 32); }, 132},
        {"advert 33", [&] { return self.createAdvert(selfIdentity(), data, 33); }, -1},
        {"ack code", [&] { return self.createAck(0x01020304u); }, 4},
        {"ack 184", [&] { return self.createAck(data, 184); }, 184},
        {"ack 185", [&] { return self.createAck(data, 185); }, -1},
        {"multi-ack 4", [&] { return self.createMultiAck(data, 4, 2); }, 5},
        {"multi-ack 183", [&] { return self.createMultiAck(data, 183, 2); }, 184},
        {"multi-ack 184", [&] { return self.createMultiAck(data, 184, 2); }, -1},
        {"trace", [&] { return self.createTrace(1, 2, 3); }, 9},
        {"raw 184", [&] { return self.createRawData(data, 184); }, 184},
        {"raw 185", [&] { return self.createRawData(data, 185); }, -1},
        {"control 184", [&] { return self.createControlData(data, 184); }, 184},
        {"control 185", [&] { return self.createControlData(data, 185); }, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(built(c.make()), c.payload_len);
        // Holds for refused and built packets alike, so a case that loses a packet is caught at
        // once.
        EXPECT_EQ(kit.mgr.getFreeCount(), NodeKit::POOL_SIZE);
    }
    EXPECT_EQ(self.getErrFlags(), 0);  // refusals take nothing from the pool
}

// The route bits stay 0 at this stage. They are set by the send functions, which is why a packet
// can be built before its route is known.
TEST_F(MeshConstruction, HeadersCarryOnlyThePayloadType) {
    Packet *p = self.createTrace(1, 2, 3);
    EXPECT_EQ(p->header, mesh::PAYLOAD_TRACE << 2);
    self.releasePacket(p);
    p = self.createAdvert(selfIdentity(), data, 1);
    EXPECT_EQ(p->header, mesh::PAYLOAD_ADVERT << 2);
    EXPECT_EQ(p->path_len, 0);
    self.releasePacket(p);
}

TEST_F(MeshConstruction, DatagramLayout) {
    Packet *p = self.createDatagram(mesh::PAYLOAD_RESPONSE, peerIdentity(), secret, data, 20);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->payload[0], PEER_HASH);
    EXPECT_EQ(p->payload[1], SELF_HASH);
    // Destination hash, source hash, 2-byte MAC, and 20 bytes of data padded to two blocks of 16.
    ASSERT_EQ(p->payload_len, 2 + 2 + 32);
    uint8_t plain[mesh::MAX_PAYLOAD_BYTES];
    ASSERT_EQ(mesh::Utils::MACThenDecrypt(secret, plain, &p->payload[2], 34), 32);
    // Just the 20 data bytes are compared. The decrypted length is 32, as the padding is not
    // removed.
    EXPECT_EQ(std::memcmp(plain, data, 20), 0);
    self.releasePacket(p);
}

TEST_F(MeshConstruction, AnonymousAndGroupLayouts) {
    Packet *a = self.createAnonDatagram(mesh::PAYLOAD_ANON_REQUEST, strangerIdentity(),
                                        peerIdentity(), secret, data, 10);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->payload[0], PEER_HASH);
    // An anonymous request carries the sender's whole public key in place of a 1-byte hash, so the
    // cipher part starts at 1 + 32 = 33.
    EXPECT_EQ(std::memcmp(&a->payload[1], strangerIdentity().pub_key, 32), 0);
    uint8_t plain[mesh::MAX_PAYLOAD_BYTES];
    EXPECT_EQ(mesh::Utils::MACThenDecrypt(secret, plain, &a->payload[33], a->payload_len - 33), 16);
    self.releasePacket(a);

    Packet *g = self.createGroupDatagram(mesh::PAYLOAD_GROUP_TEXT, channel, data, 10);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->header, mesh::PAYLOAD_GROUP_TEXT << 2);
    EXPECT_EQ(g->payload[0], 0x99);
    // 18 is the 2-byte MAC plus one block. A group payload has a single hash byte in front, so the
    // MAC starts at 1.
    EXPECT_EQ(mesh::Utils::MACThenDecrypt(channel.secret, plain, &g->payload[1], 18), 16);
    EXPECT_EQ(std::memcmp(plain, data, 10), 0);
    self.releasePacket(g);
}

TEST_F(MeshConstruction, PathReturnPlaintext) {
    // Fixes the random filler of the bare return, so its plaintext can be compared byte by byte.
    kit.rng.setFixed(0xDDCCBBAA);
    const uint8_t path[4] = {0x10, 0x11, 0x12, 0x13};
    Packet *bare = self.createPathReturn(peerIdentity(), secret, path, 0, 7, nullptr, 0);
    ASSERT_NE(bare, nullptr);
    uint8_t plain[mesh::MAX_PAYLOAD_BYTES];
    ASSERT_EQ(mesh::Utils::MACThenDecrypt(secret, plain, &bare->payload[2], 18), 16);
    // Without extra data the given type 7 is replaced by 0xFF, followed by four random bytes in
    // little-endian order. The zeros at the end are block padding.
    const uint8_t want_bare[] = {0x00, 0xFF, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0};
    EXPECT_EQ(std::memcmp(plain, want_bare, sizeof(want_bare)), 0);
    self.releasePacket(bare);

    const uint8_t extra[3] = {0xE1, 0xE2, 0xE3};
    // Uses the overload that takes the destination as raw key bytes. The layout must be the same
    // as with an Identity.
    Packet *full = self.createPathReturn(peerIdentity().pub_key, secret, path, 0x42, 0x21, extra,
                                         3);  // two 2-byte hashes
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->payload[0], PEER_HASH);
    EXPECT_EQ(full->payload[1], SELF_HASH);
    ASSERT_EQ(mesh::Utils::MACThenDecrypt(secret, plain, &full->payload[2], 18), 16);
    // Path length, the four path bytes it stands for, the extra type, then the extra data. The
    // final 0 is the first padding byte. With extra data present, no random filler is added.
    const uint8_t want_full[] = {0x42, 0x10, 0x11, 0x12, 0x13, 0x21, 0xE1, 0xE2, 0xE3, 0};
    EXPECT_EQ(std::memcmp(plain, want_full, sizeof(want_full)), 0);
    self.releasePacket(full);
}

// The two calls have equal arguments, so the random filler is all that sets them apart. Without it
// both would have the same packet hash, and a node that tracks seen packets would take the second
// for a repeat of the first.
TEST_F(MeshConstruction, BarePathReturnsDifferOnAir) {
    Packet *a = self.createPathReturn(peerIdentity(), secret, data, 0, 0, nullptr, 0);
    Packet *b = self.createPathReturn(peerIdentity(), secret, data, 0, 0, nullptr, 0);
    uint8_t ha[mesh::PACKET_HASH_BYTES], hb[mesh::PACKET_HASH_BYTES];
    a->calculatePacketHash(ha);
    b->calculatePacketHash(hb);
    EXPECT_NE(std::memcmp(&a->payload[2], &b->payload[2], 18), 0);
    EXPECT_NE(std::memcmp(ha, hb, sizeof(ha)), 0);
    self.releasePacket(a);
    self.releasePacket(b);
}

// The payload is the key (0 to 31), the time (32 to 35), the signature (36 to 99) and the data
// from 100.
TEST_F(MeshConstruction, AdvertIsSignedOverKeyTimeAndData) {
    kit.rtc.setCurrentTime(0x65A1B2C3);
    Packet *p = self.createAdvert(selfIdentity(), data, 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p->payload, selfIdentity().pub_key, 32), 0);
    const uint8_t ts[4] = {0xC3, 0xB2, 0xA1, 0x65};
    EXPECT_EQ(std::memcmp(&p->payload[32], ts, 4), 0);
    EXPECT_EQ(std::memcmp(&p->payload[100], data, 5), 0);
    // The signed message leaves out the signature, so key and time have to be joined with the data
    // again before verifying.
    uint8_t msg[32 + 4 + 5];
    std::memcpy(msg, p->payload, 36);
    std::memcpy(&msg[36], data, 5);
    EXPECT_TRUE(selfIdentity().verify(&p->payload[36], msg, sizeof(msg)));
    self.releasePacket(p);
}

TEST_F(MeshConstruction, AckMultiAckAndTraceLayouts) {
    Packet *a = self.createAck(0xA1B2C3D4u);
    const uint8_t code[4] = {0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(std::memcmp(a->payload, code, 4), 0);
    self.releasePacket(a);

    Packet *m = self.createMultiAck(code, 4, 2);
    // The first byte packs two values: the 2 passed as the last argument in the high half and the
    // ack payload type, 3, in the low half. The ack bytes follow unchanged.
    const uint8_t want_multi[5] = {0x23, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(m->header, mesh::PAYLOAD_MULTIPART << 2);
    EXPECT_EQ(std::memcmp(m->payload, want_multi, 5), 0);
    self.releasePacket(m);

    Packet *t = self.createTrace(0x04030201, 0x08070605, 0x02);
    // Tag and second value are both little-endian, followed by the flags byte. No hashes are
    // present yet: sendDirect appends them.
    const uint8_t want_trace[9] = {1, 2, 3, 4, 5, 6, 7, 8, 2};
    EXPECT_EQ(std::memcmp(t->payload, want_trace, 9), 0);
    self.releasePacket(t);
}

// The hash size goes into the top bits of an empty path, so size 2 gives 0x40 and size 3 gives
// 0x80. Sizes 0 and 4 are refused, and so is a trace whatever its hash size.
TEST_F(MeshConstruction, SendFloodRouteHashSizeAndPriority) {
    struct Case {
        const char *name;
        std::function<Packet *()> make;
        uint8_t hash_size;
        bool scoped;
        int priority;  // -1: not sent
        uint8_t path_len;
    } cases[] = {
        {"text",
         [&] { return self.createDatagram(mesh::PAYLOAD_TEXT, peerIdentity(), secret, data, 3); },
         1, false, 1, 0x00},
        {"advert", [&] { return self.createAdvert(selfIdentity(), data, 0); }, 2, true, 3, 0x40},
        {"path return",
         [&] { return self.createPathReturn(peerIdentity(), secret, data, 0, 0, nullptr, 0); }, 3,
         false, 2, 0x80},
        {"hash size 0", [&] { return self.createAck(1u); }, 0, false, -1, 0},
        {"hash size 4", [&] { return self.createAck(2u); }, 4, true, -1, 0},
        {"trace", [&] { return self.createTrace(1, 2, 0); }, 1, false, -1, 0},
    };
    const uint16_t codes[2] = {0x1111, 0x2222};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty log, so queued(0) is the packet this case sent.
        kit.mgr.clearLog();
        Packet *p = c.make();
        p->path_len = 0x05;  // left over: the send must empty it
        if (c.scoped) {
            self.sendFlood(p, codes, 40, c.hash_size);
        } else {
            self.sendFlood(p, 40, c.hash_size);
        }
        if (c.priority < 0) {
            EXPECT_EQ(kit.mgr.queuedCount(), 0);
            // A refused flood is released by the send itself, so p must not be used or released
            // after this point.
            EXPECT_EQ(kit.mgr.getFreeCount(), NodeKit::POOL_SIZE);
            continue;
        }
        ASSERT_EQ(kit.mgr.queuedCount(), 1);
        const auto &q = kit.mgr.queued(0);
        EXPECT_EQ(q.priority, c.priority);
        EXPECT_EQ(q.scheduled_for, uint32_t(clock.now() + 40));
        EXPECT_EQ(p->path_len, c.path_len);
        EXPECT_EQ(p->getRouteType(), c.scoped ? mesh::ROUTE_SCOPED_FLOOD : mesh::ROUTE_FLOOD);
        if (c.scoped) {
            EXPECT_EQ(p->transport_codes[0], 0x1111);
            EXPECT_EQ(p->transport_codes[1], 0x2222);
        }
        // A flood is marked as seen when it is sent. That is how its own echo is recognised later.
        EXPECT_TRUE(kit.tables.wasSeen(p));
        self.releasePacket(kit.mgr.removeOutboundByIdx(0));
    }
}

TEST_F(MeshConstruction, SendDirectAndZeroHop) {
    const uint8_t route[6] = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36};
    Packet *trace = self.createTrace(1, 2, 0);
    self.sendDirect(trace, route, 3);
    ASSERT_EQ(kit.mgr.queuedCount(), 1);
    EXPECT_EQ(kit.mgr.queued(0).priority, 5);
    // The route of a trace is appended to its payload, 9 + 3 = 12, and the path stays empty.
    // payload[11] is therefore the third route byte.
    EXPECT_EQ(trace->payload_len, 12);
    EXPECT_EQ(trace->path_len, 0);
    EXPECT_EQ(trace->payload[11], 0x33);
    EXPECT_EQ(trace->getRouteType(), mesh::ROUTE_DIRECT);

    Packet *ret = self.createPathReturn(peerIdentity(), secret, data, 0, 0, nullptr, 0);
    // 0x43 covers 3 * 2 = 6 bytes, the whole route array. A plain 6 would mean six 1-byte hashes
    // instead.
    self.sendDirect(ret, route, 0x43);  // three 2-byte hashes
    EXPECT_EQ(kit.mgr.queued(1).priority, 1);
    EXPECT_EQ(ret->path_len, 0x43);
    EXPECT_EQ(ret->path[0], 0x31);

    Packet *text = self.createDatagram(mesh::PAYLOAD_TEXT, peerIdentity(), secret, data, 1);
    self.sendDirect(text, route, 2, 25);
    // The log keeps the order of the calls, not of the priorities, so the index counts sends while
    // the priorities run 5, 1, 0, 0.
    EXPECT_EQ(kit.mgr.queued(2).priority, 0);
    EXPECT_EQ(kit.mgr.queued(2).scheduled_for, uint32_t(clock.now() + 25));

    Packet *zero = self.createAck(9u);
    // A leftover path length that sendZeroHop has to clear, as otherwise the packet would go out
    // with a path.
    zero->path_len = 3;
    self.sendZeroHop(zero, 10);
    EXPECT_EQ(kit.mgr.queued(3).priority, 0);
    EXPECT_EQ(zero->path_len, 0);
    EXPECT_EQ(zero->getRouteType(), mesh::ROUTE_DIRECT);

    const uint16_t codes[2] = {7, 8};
    Packet *scoped = self.createAck(10u);
    self.sendZeroHop(scoped, codes);
    EXPECT_EQ(scoped->getRouteType(), mesh::ROUTE_SCOPED_DIRECT);
    EXPECT_EQ(scoped->transport_codes[1], 8);
    EXPECT_EQ(kit.mgr.getOutboundTotal(), 5);
}

TEST_F(MeshConstruction, OversizedDirectSendsAreReleased) {
    uint8_t route[mesh::MAX_PAYLOAD_BYTES] = {};
    Packet *trace = self.createTrace(1, 2, 0);
    // One byte over: a route of 175 would fill the 184-byte payload exactly.
    self.sendDirect(trace, route, 176);  // 9 + 176 = 185
    Packet *text = self.createDatagram(mesh::PAYLOAD_TEXT, peerIdentity(), secret, data, 1);
    // The top bits of 0xC1 ask for 4-byte hashes, which are refused however short the path is.
    self.sendDirect(text, route, 0xC1);
    EXPECT_EQ(kit.mgr.queuedCount(), 0);
    EXPECT_EQ(kit.mgr.getFreeCount(), NodeKit::POOL_SIZE);
}

TEST_F(MeshConstruction, OwnFloodHeardBackIsIgnored) {
    // With forwarding allowed, a release verdict can't be put down to the forwarding rule, so it
    // has to come from the packet having been seen.
    self.allow_forward = true;
    Packet *p = self.createDatagram(mesh::PAYLOAD_TEXT, peerIdentity(), secret, data, 8);
    self.sendFlood(p);
    // A copy is needed because the original still sits in the send queue. The payload is the same
    // and the path differs, so the check must not depend on the path.
    Packet echo = *p;  // as a neighbour repeats it
    echo.path[0] = PEER_HASH;
    echo.setPathHashCount(1);
    kit.mgr.clearLog();
    EXPECT_EQ(self.onRecvPacket(&echo), mesh::ACTION_RELEASE);
    EXPECT_EQ(self.totalCalls(), 0);
    // The repeat is dropped before any peer lookup, so it costs no decryption either.
    EXPECT_EQ(self.n_search_calls, 0);
}

TEST_F(MeshConstruction, EmptyPoolYieldsNullAndFlag) {
    Packet *taken[NodeKit::POOL_SIZE];
    for (auto &p : taken) p = self.obtainNewPacket();
    // The create functions pass an empty pool on as null, the same result as for a refused size.
    // The error flag is what tells the two apart.
    EXPECT_EQ(self.createAck(1u), nullptr);
    EXPECT_EQ(self.getErrFlags() & mesh::ERR_POOL_EMPTY, mesh::ERR_POOL_EMPTY);
    for (auto p : taken) self.releasePacket(p);
}

}  // namespace
