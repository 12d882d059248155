// After start-up the node must not touch the heap: every receive branch, construction
// function and dispatcher pass runs on the fixed pool and stack buffers. Global operator
// new is counted while a small network exchanges every kind of packet.
#include <gtest/gtest.h>

#include "AllocationCounter.h"
#include "MeshNetwork.h"
#include "MeshTestBase.h"

namespace {

TEST(MeshNoAllocation, TrafficOfEveryKind) {
    ManualClock clock(1000);
    NodeKit ka(clock, 1), kb(clock, 2), kc(clock, 3);
    const mesh::LocalIdentity &ia = selfIdentity(), &ib = strangerIdentity(), &ic = peerIdentity();
    RecordingMesh a(ka, ia), b(kb, ib), c(kc, ic);
    MeshNetwork net(clock);
    int na = net.add(ka.radio, a), nb = net.add(kb.radio, b), nc = net.add(kc.radio, c);
    net.connect(na, nb);
    net.connect(nb, nc);
    for (RecordingMesh *m : {&a, &b, &c}) {
        m->begin();
        m->allow_forward = true;
        m->extra_acks = 1;
        m->answer_path_return = true;
    }
    a.addPeer(ic);
    c.addPeer(ia);
    mesh::GroupChannel ch{};
    ch.hash[0] = 0x77;
    c.addChannel(ch);
    uint8_t secret[mesh::SECRET_BYTES], anon_secret[mesh::SECRET_BYTES];
    ia.calcSharedSecret(secret, ic);
    ia.calcSharedSecret(anon_secret, ic);
    uint8_t msg[] = "no heap here";
    const uint8_t route[1] = {STRANGER_HASH};

    long before = g_allocs.load();
    for (int round = 0; round < 3; round++) {
        msg[0] = uint8_t('a' + round);  // new packets each round, not duplicates
        a.sendFlood(a.createDatagram(mesh::PAYLOAD_TEXT, ic, secret, msg, sizeof(msg)));
        a.sendDirect(a.createDatagram(mesh::PAYLOAD_REQUEST, ic, secret, msg, sizeof(msg)), route,
                     1);
        a.sendFlood(a.createAdvert(ia, msg, 10), 0, 2);
        a.sendFlood(a.createAnonDatagram(mesh::PAYLOAD_ANON_REQUEST, ia, ic, anon_secret, msg, 8));
        a.sendFlood(a.createGroupDatagram(mesh::PAYLOAD_GROUP_TEXT, ch, msg, sizeof(msg)));
        a.sendFlood(a.createPathReturn(ic, secret, route, 1, 1, msg, 4));
        mesh::Packet *t = a.createTrace(uint32_t(round), 0, 0);
        a.sendDirect(t, route, 1);  // b appends its SNR, c is the end of the route
        c.sendDirect(c.createAck(uint32_t(0x1000 + round)), route, 1);
        a.sendZeroHop(a.createControlData(msg, 3));
        net.runFor(30000);
    }
    long counted = g_allocs.load() - before;

    EXPECT_EQ(counted, 0);
    EXPECT_GE(c.count(HookCall::PEER_DATA), 6);
    EXPECT_GE(c.count(HookCall::ADVERT), 3);
    EXPECT_GE(c.count(HookCall::ANON), 3);
    EXPECT_GE(c.count(HookCall::GROUP), 3);
    EXPECT_GE(c.count(HookCall::PEER_PATH), 3);
    EXPECT_GE(c.count(HookCall::TRACE), 3);
    EXPECT_GE(a.count(HookCall::ACK), 3);
    EXPECT_GE(a.count(HookCall::PEER_PATH), 3);  // the answers to the path returns
    EXPECT_EQ(ka.mgr.getFreeCount(), NodeKit::POOL_SIZE);
}

}  // namespace
