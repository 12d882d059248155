// The data layer runs after start-up: parsing, hashing, sealing, signing and the pool
// must not touch the heap. Global operator new is counted while they run.
#include <gtest/gtest.h>

#include <cstring>

#include "AllocationCounter.h"
#include "FakeRng.h"
#include "Identity.h"
#include "SimpleMeshTables.h"
#include "StaticPoolPacketManager.h"
#include "Utils.h"

namespace {}  // namespace

// Each round takes one packet through parsing, duplicate check and both queues back to the pool,
// then seals, opens, signs and verifies.
TEST(NoAllocation, DataLayerPaths) {
    FakeRng rng = FakeRng::counting(3);
    StaticPoolPacketManager mgr(32);
    SimpleMeshTables tables;
    mesh::LocalIdentity a(&rng), b(&rng);
    uint8_t frame[100];
    for (int i = 0; i < 100; i++) frame[i] = uint8_t(i);
    frame[0] = uint8_t(mesh::PAYLOAD_TEXT << 2 | mesh::ROUTE_FLOOD);
    frame[1] = 2;

    // Read only after the pool, tables and identities exist, so allocations made while building
    // them do not count. The checks inside the loop do count, so a passing check must not allocate
    // either.
    long before = g_allocs.load();
    for (int round = 0; round < 3; round++) {
        mesh::Packet *p = mgr.allocNew();
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(p->readFrom(frame, sizeof(frame)));
        uint8_t out[256], hash[8];
        p->writeTo(out);
        p->calculatePacketHash(hash);
        // The frame is the same in each round, so the first round marks it and later rounds take
        // the already seen path.
        if (!tables.wasSeen(p)) tables.markSeen(p);
        mgr.queueOutbound(p, 1, 0);
        mesh::Packet *q = mgr.getNextOutbound(0);
        mgr.queueInbound(q, 0);
        mgr.free(mgr.getNextInbound(0));

        uint8_t secret[32], sealed[200], opened[200], sig[64];
        a.calcSharedSecret(secret, b);
        int n = mesh::Utils::encryptThenMAC(secret, sealed, frame, 100);
        // Opens n bytes, the length that sealing returned, and not the 100 that went in.
        EXPECT_GT(mesh::Utils::MACThenDecrypt(secret, opened, sealed, n), 0);
        a.sign(sig, frame, 100);
        EXPECT_TRUE(a.verify(sig, frame, 100));
        EXPECT_TRUE(mesh::LocalIdentity::validatePrivateKey(a.prv_key) || a.pub_key[0] == 0 ||
                    a.pub_key[0] == 0xFF);
    }
    EXPECT_EQ(g_allocs.load() - before, 0);
}
