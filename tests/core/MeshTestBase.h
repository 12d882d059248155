#pragma once

// Shared set-up of the mesh tests: this node ("self", hash 0xA0), a known peer (0x51) and
// a stranger (0x33), each a RecordingMesh on its own kit and one shared clock. Packets are
// built with the peer's construction functions, then given a route by hand.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "NodeKit.h"
#include "RecordingMesh.h"
#include "TestIdentities.h"

constexpr uint8_t SELF_HASH = 0xA0;
constexpr uint8_t PEER_HASH = 0x51;
constexpr uint8_t STRANGER_HASH = 0x33;

inline const mesh::LocalIdentity &selfIdentity() {
    static const mesh::LocalIdentity id = makeIdentityWithHash(SELF_HASH, 11);
    return id;
}
inline const mesh::LocalIdentity &peerIdentity() {
    static const mesh::LocalIdentity id = makeIdentityWithHash(PEER_HASH, 12);
    return id;
}
inline const mesh::LocalIdentity &strangerIdentity() {
    static const mesh::LocalIdentity id = makeIdentityWithHash(STRANGER_HASH, 13);
    return id;
}

struct MeshTestBase : ::testing::Test {
    ManualClock clock{5000};
    NodeKit kit{clock, 21};
    NodeKit peer_kit{clock, 22};
    RecordingMesh self{kit, selfIdentity()};
    RecordingMesh peer{peer_kit, peerIdentity()};
    uint8_t secret[mesh::SECRET_BYTES];  // agreed between self and peer

    void SetUp() override {
        self.begin();
        peer.begin();
        self.addPeer(peerIdentity());
        peer.addPeer(selfIdentity());
        selfIdentity().calcSharedSecret(secret, peerIdentity());
    }

    // Moves a packet built by the peer into a test-owned copy, with route type and path
    // set; the peer's pool gets its packet back.
    mesh::Packet received(mesh::Packet *built, uint8_t route_type,
                          std::initializer_list<uint8_t> path = {}, uint8_t hash_size = 1) {
        EXPECT_NE(built, nullptr);
        mesh::Packet p = *built;
        peer.releasePacket(built);
        p.header = uint8_t((p.header & ~3) | route_type);
        p.transport_codes[0] = p.transport_codes[1] = 0;
        int i = 0;
        for (uint8_t b : path) p.path[i++] = b;
        p.setPathHashSizeAndCount(hash_size, uint8_t(i / hash_size));
        p._snr = 0;
        return p;
    }

    mesh::Packet text(uint8_t route_type, std::initializer_list<uint8_t> path = {},
                      const char *msg = "hello") {
        return received(
            peer.createDatagram(mesh::PAYLOAD_TEXT, selfIdentity(), secret,
                                reinterpret_cast<const uint8_t *>(msg), std::strlen(msg)),
            route_type, path);
    }

    mesh::Packet ack(uint8_t route_type, std::initializer_list<uint8_t> path, uint32_t code) {
        return received(peer.createAck(code), route_type, path);
    }

    // Through the whole receive path of self: frame on the radio, one dispatcher pass.
    void hear(const mesh::Packet &p, float snr = 6.0f) {
        uint8_t frame[mesh::MAX_FRAME_BYTES + 1];
        int n = p.writeTo(frame);
        kit.radio.pushFrame(frame, n, snr);
        self.loop();
    }

    static uint8_t priorityOf(mesh::DispatcherAction a) { return uint8_t((a >> 24) - 1); }
    static uint32_t delayOf(mesh::DispatcherAction a) { return a & 0xFFFFFF; }
    static bool isRetransmit(mesh::DispatcherAction a) { return a > mesh::ACTION_KEEP; }
};
