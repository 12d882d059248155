// Routing end to end: several nodes joined in memory, frames carried between their fake
// radios, the clock moved from one due moment to the next.
#include <gtest/gtest.h>

#include <memory>

#include "MeshNetwork.h"
#include "MeshTestBase.h"

namespace {

using mesh::Packet;

struct Node {
    Node(ManualClock &clock, const mesh::LocalIdentity &id, uint64_t seed)
        : kit(clock, seed), mesh(kit, id) {
        mesh.begin();
        mesh.allow_forward = true;
    }
    NodeKit kit;
    RecordingMesh mesh;
};

struct MeshNetworkTest : ::testing::Test {
    ManualClock clock{1000};
    MeshNetwork net{clock};
    std::unique_ptr<Node> nodes[5];
    int idx[5];

    // Nodes 0..n-1 with hashes 0xB0, 0xB1, ...; node 0 knows the last one as a peer.
    void build(int n) {
        for (int i = 0; i < n; i++) {
            nodes[i] = std::make_unique<Node>(clock, makeIdentityWithHash(uint8_t(0xB0 + i), 40),
                                              uint64_t(100 + i));
            idx[i] = net.add(nodes[i]->kit.radio, nodes[i]->mesh);
        }
        nodes[0]->mesh.addPeer(nodes[n - 1]->mesh.self_id);
        nodes[n - 1]->mesh.addPeer(nodes[0]->mesh.self_id);
    }
    RecordingMesh &at(int i) { return nodes[i]->mesh; }
    int sent(int i) { return nodes[i]->kit.radio.sentCount(); }

    // Node 0 sends a text to the last node, by flood or along `path`.
    void sendText(int n, const char *msg, const uint8_t *path = nullptr, uint8_t path_len = 0) {
        uint8_t secret[mesh::SECRET_BYTES];
        at(0).self_id.calcSharedSecret(secret, at(n - 1).self_id);
        Packet *p = at(0).createDatagram(mesh::PAYLOAD_TEXT, at(n - 1).self_id, secret,
                                         reinterpret_cast<const uint8_t *>(msg), std::strlen(msg));
        ASSERT_NE(p, nullptr);
        if (path) {
            at(0).sendDirect(p, path, path_len);
        } else {
            at(0).sendFlood(p);
        }
    }
};

TEST_F(MeshNetworkTest, FloodCrossesALineOnce) {
    build(3);  // 0 - 1 - 2
    net.connect(idx[0], idx[1]);
    net.connect(idx[1], idx[2]);
    sendText(3, "over the hill");
    net.runFor(20000);

    ASSERT_EQ(at(2).count(HookCall::PEER_DATA), 1);
    EXPECT_EQ(std::memcmp(at(2).last(HookCall::PEER_DATA)->data, "over the hill", 13), 0);
    EXPECT_EQ(sent(0), 1);  // its own packet, not again when 1 repeats it
    EXPECT_EQ(sent(1), 1);
    EXPECT_EQ(sent(2), 0);  // consumed there, never re-flooded
    EXPECT_EQ(at(1).totalCalls(), 0);
    EXPECT_EQ(nodes[0]->kit.tables.getNumFloodDups(), 1u);
}

TEST_F(MeshNetworkTest, DuplicatesOverTwoPathsAreSuppressed) {
    build(4);  // 0 - {1, 2} - 3
    net.connect(idx[0], idx[1]);
    net.connect(idx[0], idx[2]);
    net.connect(idx[1], idx[3]);
    net.connect(idx[2], idx[3]);
    at(3).n_peers = 0;  // 3 cannot open it, so it relays like the others
    sendText(4, "both ways");
    net.runFor(20000);

    EXPECT_EQ(sent(1), 1);
    EXPECT_EQ(sent(2), 1);
    EXPECT_EQ(sent(3), 1);  // heard twice, relayed once
    EXPECT_GE(nodes[3]->kit.tables.getNumFloodDups(), 1u);
    EXPECT_EQ(nodes[3]->kit.mgr.getFreeCount(), NodeKit::POOL_SIZE);
}

TEST_F(MeshNetworkTest, DirectRouteIsFollowedHopByHop) {
    build(4);  // 0 - 1 - 2 - 3, each hearing only its neighbours
    net.connect(idx[0], idx[1]);
    net.connect(idx[1], idx[2]);
    net.connect(idx[2], idx[3]);
    const uint8_t path[2] = {0xB1, 0xB2};
    sendText(4, "direct", path, 2);
    net.runFor(5000);

    ASSERT_EQ(at(3).count(HookCall::PEER_DATA), 1);
    EXPECT_EQ(sent(1), 1);
    EXPECT_EQ(sent(2), 1);
    EXPECT_EQ(sent(3), 0);
    const Frame &last_hop = nodes[2]->kit.radio.lastSent();
    EXPECT_EQ(last_hop.bytes[1], 0x00);  // path emptied on the way
}

TEST_F(MeshNetworkTest, DroppedLinkStopsTheFlood) {
    build(3);
    net.connect(idx[0], idx[1]);
    net.connect(idx[1], idx[2]);
    net.setDrop(idx[1], idx[2], true);
    sendText(3, "lost");
    net.runFor(20000);
    EXPECT_EQ(at(2).count(HookCall::PEER_DATA), 0);
    EXPECT_EQ(sent(1), 1);
    EXPECT_EQ(net.frames_dropped, 1);

    net.setDrop(idx[1], idx[2], false);
    sendText(3, "found");
    net.runFor(20000);
    EXPECT_EQ(at(2).count(HookCall::PEER_DATA), 1);
}

TEST_F(MeshNetworkTest, RelayedAckArrivesWithItsRepeat) {
    build(3);
    net.connect(idx[0], idx[1]);
    net.connect(idx[1], idx[2]);
    at(1).extra_acks = 1;
    // 2 acknowledges to 0 through relay 1, which adds one multi-part copy.
    Packet *a = at(2).createAck(0x5555AAAAu);
    const uint8_t path[1] = {0xB1};
    at(2).sendDirect(a, path, 1);
    net.runFor(10000);
    EXPECT_EQ(sent(1), 2);
    EXPECT_EQ(sent(0), 0);
    // The plain and the multi-part copy hash apart, so each is reported once.
    ASSERT_EQ(at(0).count(HookCall::ACK), 2);
    EXPECT_EQ(at(0).last(HookCall::ACK)->value, 0x5555AAAAu);
}

}  // namespace
