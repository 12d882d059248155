// Arbitrary plaintexts through the repeater's request handlers: anonymous requests (logins
// and queries) and peer datagrams (requests, text commands) from clients in its access list,
// by flood and direct, with whatever route the bytes name.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "RepeaterKit.h"

namespace {

struct World {
    ManualClock clock{10000};
    ProbeKit rep{clock, 2, 0x42};
    mesh::LocalIdentity admin = makeIdentity(90), guest = makeIdentity(91);
    uint8_t admin_secret[32], guest_secret[32];

    World() {
        NodePrefs *p = rep.node.getNodePrefs();
        std::strcpy(p->guest_password, "g");
        rep.node.self_id.calcSharedSecret(admin_secret, admin);
        rep.node.self_id.calcSharedSecret(guest_secret, guest);
        rep.node.getACL().applyPermissions(rep.node.self_id, admin.pub_key, 32, 3);
        rep.node.getACL().putClient(guest, 0);
        std::memcpy(rep.node.getACL().getClient(guest.pub_key, 32)->shared_secret, guest_secret,
                    32);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static World *w = new World();
    if (size < 2) return 0;
    ProbeMesh &node = w->rep.node;
    uint8_t selector = data[0];
    data++;
    size--;

    mesh::Packet pkt;
    pkt.header = uint8_t((selector & 3) | ((selector & 0x40) ? mesh::PAYLOAD_REQUEST << 2
                                                             : mesh::PAYLOAD_ANON_REQUEST << 2));
    pkt.setPathHashSizeAndCount(1, uint8_t((selector >> 2) & 7));
    std::memset(pkt.path, 0x11, sizeof(pkt.path));
    pkt._snr = 12;

    // The core hands over at most a full payload and writes one byte past it.
    uint8_t plain[mesh::MAX_PAYLOAD_BYTES + 1];
    size_t len = size < mesh::MAX_PAYLOAD_BYTES ? size : mesh::MAX_PAYLOAD_BYTES;
    std::memcpy(plain, data, len);

    if ((selector & 0x40) == 0) {
        node.onAnonDataRecv(&pkt, w->admin_secret, w->admin, plain, len);
    } else {
        int n = node.searchPeersByHash(selector & 0x80 ? w->admin.pub_key : w->guest.pub_key);
        uint8_t type = (selector & 0x20) ? mesh::PAYLOAD_TEXT : mesh::PAYLOAD_REQUEST;
        if (n > 0) {
            node.onPeerDataRecv(&pkt, type, 0, w->admin_secret, plain, len);
            if (len > 0 && (selector & 0x10)) {
                node.onPeerPathRecv(&pkt, 0, w->admin_secret, plain + 1, plain[0], 0, nullptr, 0);
            }
        }
    }
    // Let what was queued go out, so the pool never runs dry over a long run.
    for (int i = 0; i < 4; i++) {
        w->rep.node.loop();
        w->clock.advance(5000);
    }
    return 0;
}
