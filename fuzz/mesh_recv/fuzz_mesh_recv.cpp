// Arbitrary frames at arbitrary moments into the receive path of one node that has an
// identity, two candidate peers sharing one hash byte and a group channel.
//
// The input is a list of records: ctrl, snr, len, then len frame bytes. The low two bits
// of ctrl say how the frame is completed before it goes on the air, so that the deep
// branches are reached and not only the MAC checks in front of them:
//   0  as given
//   1  payload after its envelope is taken as plaintext and sealed (or, for an advert,
//      signed) by the known peer, as a genuine sender would
//   2  as 1, but sealed by the twin peer (the second candidate with the same hash)
//   3  as 1, but sealed with a stranger's secret, which no candidate holds
// The other bits: 2-3 how far the clock moves after the frame (0, 1, 60 or 2000 ms),
// 4 forwarding allowed, 5 channel busy, 6 path returns answered, 7 two extra acks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Mesh.h"
#include "NodeKit.h"
#include "TestIdentities.h"
#include "Utils.h"

namespace {

constexpr uint8_t SELF_HASH = 0xA0;
constexpr uint8_t PEER_HASH = 0x51;
constexpr uint8_t CHANNEL_HASH = 0x77;

struct Keys {
    mesh::LocalIdentity self = makeIdentityWithHash(SELF_HASH, 11);
    mesh::LocalIdentity peer = makeIdentityWithHash(PEER_HASH, 12);
    mesh::LocalIdentity twin = makeIdentityWithHash(PEER_HASH, 13);
    mesh::LocalIdentity stranger = makeIdentityWithHash(0x33, 14);
    uint8_t peer_secret[mesh::SECRET_BYTES];
    uint8_t twin_secret[mesh::SECRET_BYTES];
    uint8_t stranger_secret[mesh::SECRET_BYTES];
    mesh::GroupChannel channel{};

    Keys() {
        self.calcSharedSecret(peer_secret, peer);
        self.calcSharedSecret(twin_secret, twin);
        self.calcSharedSecret(stranger_secret, stranger);
        channel.hash[0] = CHANNEL_HASH;
        std::memcpy(channel.secret, peer_secret, sizeof(channel.secret));
    }
};

const Keys &keys() {
    static const Keys k;
    return k;
}

// Every hook reads all it is given, so that a buffer handed out too long shows up.
class FuzzNode final : public mesh::Mesh {
  public:
    explicit FuzzNode(NodeKit &kit)
        : mesh::Mesh(kit.radio, kit.clock, kit.rng, kit.rtc, kit.mgr, kit.tables) {
        self_id = keys().self;
    }

    bool allow_forward = false;
    bool answer_paths = false;
    uint8_t extra_acks = 0;
    uint32_t sink = 0;

  protected:
    void touch(const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; i++) sink += p[i];
    }

    bool allowPacketForward(const mesh::Packet *) override { return allow_forward; }
    uint8_t getExtraAckTransmitCount() const override { return extra_acks; }
    int searchPeersByHash(const uint8_t *hash) override { return hash[0] == PEER_HASH ? 2 : 0; }
    void getPeerSharedSecret(uint8_t *dest, int idx) override {
        std::memcpy(dest, idx == 0 ? keys().peer_secret : keys().twin_secret, mesh::SECRET_BYTES);
    }
    int searchChannelsByHash(const uint8_t *hash, mesh::GroupChannel out[], int max) override {
        if (hash[0] != CHANNEL_HASH || max < 1) return 0;
        out[0] = keys().channel;
        return 1;
    }
    void onPeerDataRecv(mesh::Packet *, uint8_t, int, const uint8_t *secret, uint8_t *data,
                        size_t len) override {
        touch(secret, mesh::SECRET_BYTES);
        touch(data, len + 1);  // the byte after the plaintext is the hook's to write
        data[len] = 0;
    }
    bool onPeerPathRecv(mesh::Packet *, int, const uint8_t *, uint8_t *path, uint8_t path_len,
                        uint8_t, uint8_t *extra, uint8_t extra_len) override {
        touch(path, size_t(mesh::Packet::writePath(scratch, path, path_len)));
        touch(extra, extra_len);
        return answer_paths;
    }
    void onTraceRecv(mesh::Packet *p, uint32_t, uint32_t, uint8_t, const uint8_t *snrs,
                     const uint8_t *hashes, uint8_t len) override {
        touch(snrs, p->path_len);
        touch(hashes, len);
    }
    void onAdvertRecv(mesh::Packet *, const mesh::Identity &id, uint32_t, const uint8_t *app,
                      size_t len) override {
        touch(id.pub_key, mesh::PUB_KEY_BYTES);
        touch(app, len);
    }
    void onAnonDataRecv(mesh::Packet *, const uint8_t *, const mesh::Identity &, uint8_t *data,
                        size_t len) override {
        touch(data, len + 1);
    }
    void onGroupDataRecv(mesh::Packet *, uint8_t, const mesh::GroupChannel &, uint8_t *data,
                         size_t len) override {
        touch(data, len + 1);
    }
    void onControlDataRecv(mesh::Packet *p) override { touch(p->payload, p->payload_len); }
    void onRawDataRecv(mesh::Packet *p) override { touch(p->payload, p->payload_len); }
    void onAckRecv(mesh::Packet *p, uint32_t code) override {
        sink += code;
        touch(p->payload, p->payload_len);
    }

  private:
    uint8_t scratch[mesh::MAX_PATH_BYTES];
};

// Rewrites the payload of a parsed frame as a genuine sender would have built it.
void complete(mesh::Packet &p, int mode) {
    const Keys &k = keys();
    const uint8_t *secret = mode == 1   ? k.peer_secret
                            : mode == 2 ? k.twin_secret
                                        : k.stranger_secret;
    uint8_t plain[mesh::MAX_PAYLOAD_BYTES] = {};
    int n = p.payload_len;
    std::memcpy(plain, p.payload, size_t(n));
    // The bytes after the envelope are the plaintext, cut to what fits in the payload.
    auto seal = [&](int prefix_len, const uint8_t *key) {
        int room = (mesh::MAX_PAYLOAD_BYTES - prefix_len - mesh::MAC_BYTES) / 16 * 16;
        int len = n > prefix_len ? n - prefix_len : 0;
        if (len > room) len = room;
        p.payload_len =
            uint16_t(prefix_len + mesh::Utils::encryptThenMAC(key, &p.payload[prefix_len],
                                                              &plain[prefix_len], len));
    };
    switch (p.getPayloadType()) {
        case mesh::PAYLOAD_REQUEST:
        case mesh::PAYLOAD_RESPONSE:
        case mesh::PAYLOAD_TEXT:
        case mesh::PAYLOAD_PATH_RETURN:
            p.payload[0] = SELF_HASH;
            p.payload[1] = PEER_HASH;
            seal(2, secret);
            break;
        case mesh::PAYLOAD_GROUP_TEXT:
        case mesh::PAYLOAD_GROUP_DATA:
            p.payload[0] = CHANNEL_HASH;
            seal(1, mode == 1 ? k.channel.secret : secret);
            break;
        case mesh::PAYLOAD_ANON_REQUEST: {
            const mesh::LocalIdentity &from = mode == 1 ? k.peer : mode == 2 ? k.twin : k.stranger;
            p.payload[0] = SELF_HASH;
            std::memcpy(&p.payload[1], from.pub_key, mesh::PUB_KEY_BYTES);
            uint8_t anon_secret[mesh::SECRET_BYTES];
            from.calcSharedSecret(anon_secret, k.self);
            seal(1 + mesh::PUB_KEY_BYTES, anon_secret);
            break;
        }
        case mesh::PAYLOAD_ADVERT: {
            const mesh::LocalIdentity &from = mode == 1 ? k.peer : mode == 2 ? k.twin : k.stranger;
            int app_len = n > 36 ? n - 36 : 0;
            if (app_len > mesh::MAX_PAYLOAD_BYTES - 100) app_len = mesh::MAX_PAYLOAD_BYTES - 100;
            uint8_t msg[36 + 32];
            std::memcpy(&p.payload[100], n > 36 ? &plain[36] : plain, size_t(app_len));
            std::memcpy(p.payload, from.pub_key, 32);
            std::memcpy(&p.payload[32], plain, 4);  // timestamp from the input
            int signed_len = app_len < 32 ? app_len : 32;
            std::memcpy(msg, p.payload, 36);
            std::memcpy(&msg[36], &p.payload[100], size_t(signed_len));
            from.sign(&p.payload[36], msg, 36 + signed_len);
            p.payload_len = uint16_t(100 + app_len);
            break;
        }
        default:
            break;
    }
}

void settle(FuzzNode &node, ManualClock &clock) {
    node.loop();
    uint64_t w = node.millisUntilDue(40000);
    clock.advance(w == 0 ? 1 : w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    keys();
    ManualClock clock(1000);
    auto kit = std::make_unique<NodeKit>(clock, 5);
    auto node = std::make_unique<FuzzNode>(*kit);
    node->begin();

    static const uint64_t STEPS[4] = {0, 1, 60, 2000};
    size_t i = 0;
    while (i + 3 <= size) {
        uint8_t ctrl = data[i];
        float snr = float(int8_t(data[i + 1])) / 4.0f;
        size_t len = data[i + 2];
        i += 3;
        if (len > size - i) len = size - i;
        const uint8_t *frame = &data[i];
        i += len;

        node->allow_forward = (ctrl & 0x10) != 0;
        node->answer_paths = (ctrl & 0x40) != 0;
        node->extra_acks = (ctrl & 0x80) ? 2 : 0;
        kit->radio.setBusy((ctrl & 0x20) != 0);

        uint8_t out[mesh::MAX_FRAME_BYTES + 1];
        mesh::Packet p;
        int mode = ctrl & 3;
        if (mode != 0 && mesh::Dispatcher::tryParsePacket(&p, frame, int(len))) {
            complete(p, mode);
            if (p.getRawLength() <= mesh::MAX_FRAME_BYTES) {
                int n = p.writeTo(out);
                kit->radio.pushFrame(out, n, snr);
            }
        } else {
            kit->radio.pushFrame(frame, int(len), snr);
        }
        node->loop();
        clock.advance(STEPS[(ctrl >> 2) & 3]);
        node->loop();
        node->millisUntilDue(5000);
    }
    // Held packets, queued sends and time-outs run out; then every packet must be back in
    // the pool, or one was lost on some path.
    kit->radio.setBusy(false);
    for (int pass = 0; pass < 4000 && kit->mgr.getFreeCount() < NodeKit::POOL_SIZE; pass++) {
        settle(*node, clock);
    }
    if (kit->mgr.getFreeCount() != NodeKit::POOL_SIZE) __builtin_trap();
    return 0;
}
