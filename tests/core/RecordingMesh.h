/*
 * Records what a mesh node passes up to its application, so that a test can feed packets in and
 * then inspect the outcome. The receive hooks copy their arguments into a fixed log through add
 * and setData, and count, last and totalCalls read that log back. The decision hooks answer from
 * public fields, which a test sets before the packet arrives. Peer lookup takes two steps that
 * share state: searchPeersByHash fills matching and getPeerSharedSecret reads it, so a peer index
 * holds until the next search.
 */
#pragma once

// A mesh::Mesh whose hooks record what reached them and whose decisions a test sets:
// forwarding, delays, extra acknowledgements, candidate peers and group channels.

#include <cstring>

#include "Mesh.h"
#include "NodeKit.h"

struct Peer {
    mesh::Identity id;
    uint8_t secret[mesh::SECRET_BYTES];
};

// One flat record serves all kinds of call, and a hook fills the fields it has a value for. The
// rest keep their defaults, because add resets the slot first.
struct HookCall {
    enum Kind { PEER_DATA, PEER_PATH, TRACE, ADVERT, ANON, CONTROL, RAW, GROUP, ACK } kind;
    uint8_t type = 0;
    int index = -1;
    uint32_t value = 0;  // ack code, advert timestamp, trace tag
    // The extra byte leaves a zero after even a longest payload, since the record is cleared
    // before the copy.
    uint8_t data[mesh::MAX_PAYLOAD_BYTES + 1];
    size_t len = 0;
    uint8_t path[mesh::MAX_PATH_BYTES];
    uint8_t path_len = 0;
    uint8_t extra_type = 0;
    size_t extra_len = 0;
};

class RecordingMesh : public mesh::Mesh {
  public:
    static constexpr int MAX_CALLS = 32;
    static constexpr int MAX_PEERS = 4;

    RecordingMesh(NodeKit &kit, const mesh::LocalIdentity &id)
        : mesh::Mesh(kit.radio, kit.clock, kit.rng, kit.rtc, kit.mgr, kit.tables) {
        // Must be set before addPeer, which derives each peer's key from self_id.
        self_id = id;
    }

    // A peer whose datagrams this node can open, with the key agreed with it.
    void addPeer(const mesh::LocalIdentity &peer) {
        // There is no bounds check, so a test may add at most MAX_PEERS. The order of adding is
        // also the order in which a search lists its matches.
        Peer &p = peers[n_peers++];
        p.id = peer;
        self_id.calcSharedSecret(p.secret, peer);
    }
    void addChannel(const mesh::GroupChannel &ch) { channels[n_channels++] = ch; }

    int count(HookCall::Kind kind) const {
        int n = 0;
        for (int i = 0; i < n_calls; i++) n += calls[i].kind == kind;
        return n;
    }
    // Scans from the newest entry back and gives null if no call of that kind was logged. The
    // pointer leads into the log itself, not to a copy.
    const HookCall *last(HookCall::Kind kind) const {
        for (int i = n_calls - 1; i >= 0; i--) {
            if (calls[i].kind == kind) return &calls[i];
        }
        return nullptr;
    }
    int totalCalls() const { return n_calls; }

    // Exposed for tests of the dispatcher's and mesh's own steps.
    using mesh::Dispatcher::_err_flags;
    using mesh::Dispatcher::cad_busy_start;
    using mesh::Dispatcher::next_tx_time;
    using mesh::Dispatcher::outbound;
    using mesh::Dispatcher::tx_budget_ms;
    using mesh::Mesh::onRecvPacket;

    bool allow_forward = false;
    bool filter_floods = false;
    bool answer_path_return = false;
    uint8_t extra_acks = 0;
    uint32_t direct_delay = 0;
    int rx_delay = -1;  // >= 0 replaces calcRxDelay
    // A separate flag is needed because 0 is a valid retransmit_delay, so no value is left to mean
    // "use the default".
    bool fixed_retransmit_delay = false;
    uint32_t retransmit_delay = 0;

    Peer peers[MAX_PEERS];
    int n_peers = 0;
    int n_search_calls = 0;
    // Two more than MAX_SEARCH_CHANNELS, so a test can register more matching channels than that
    // and see the search cut off at its max.
    mesh::GroupChannel channels[mesh::Mesh::MAX_SEARCH_CHANNELS + 2];
    int n_channels = 0;

  protected:
    bool filterRecvFloodPacket(mesh::Packet *) override { return filter_floods; }
    bool allowPacketForward(const mesh::Packet *) override { return allow_forward; }
    uint32_t getRetransmitDelay(const mesh::Packet *p) override {
        return fixed_retransmit_delay ? retransmit_delay : mesh::Mesh::getRetransmitDelay(p);
    }
    uint32_t getDirectRetransmitDelay(const mesh::Packet *) override { return direct_delay; }
    uint8_t getExtraAckTransmitCount() const override { return extra_acks; }
    int calcRxDelay(float score, uint32_t air) const override {
        return rx_delay >= 0 ? rx_delay : mesh::Mesh::calcRxDelay(score, air);
    }

    // Returns the number of matches, whose positions then serve as peer indexes. If peers 0 and 2
    // match, matching is {0, 2}, and index 1 means peers[2].
    int searchPeersByHash(const uint8_t *hash) override {
        n_search_calls++;
        n_matching = 0;
        for (int i = 0; i < n_peers; i++) {
            if (peers[i].id.isHashMatch(hash)) matching[n_matching++] = i;
        }
        return n_matching;
    }
    // An index outside the last search's matches leaves dest untouched.
    void getPeerSharedSecret(uint8_t *dest, int idx) override {
        if (idx >= 0 && idx < n_matching) {
            std::memcpy(dest, peers[matching[idx]].secret, mesh::SECRET_BYTES);
        }
    }
    int searchChannelsByHash(const uint8_t *hash, mesh::GroupChannel out[], int max) override {
        int n = 0;
        for (int i = 0; i < n_channels; i++) {
            if (channels[i].hash[0] == hash[0] && n < max) out[n++] = channels[i];
        }
        return n;
    }

    void onPeerDataRecv(mesh::Packet *, uint8_t type, int idx, const uint8_t *, uint8_t *data,
                        size_t len) override {
        HookCall &c = add(HookCall::PEER_DATA);
        c.type = type;
        c.index = idx;
        setData(c, data, len);
    }
    bool onPeerPathRecv(mesh::Packet *, int idx, const uint8_t *, uint8_t *path, uint8_t path_len,
                        uint8_t extra_type, uint8_t *extra, uint8_t extra_len) override {
        HookCall &c = add(HookCall::PEER_PATH);
        c.index = idx;
        c.path_len = path_len;
        // path_len is an encoded length, not a byte count: 0x42 means two 2-byte hashes, so four
        // bytes.
        mesh::Packet::writePath(c.path, path, path_len);
        c.extra_type = extra_type;
        c.extra_len = extra_len;
        setData(c, extra, extra_len);
        return answer_path_return;
    }
    void onTraceRecv(mesh::Packet *, uint32_t tag, uint32_t, uint8_t flags, const uint8_t *snrs,
                     const uint8_t *hashes, uint8_t len) override {
        HookCall &c = add(HookCall::TRACE);
        c.value = tag;
        c.type = flags;
        setData(c, hashes, len);
        (void)snrs;
    }
    void onAdvertRecv(mesh::Packet *, const mesh::Identity &id, uint32_t timestamp,
                      const uint8_t *app_data, size_t len) override {
        HookCall &c = add(HookCall::ADVERT);
        c.value = timestamp;
        c.type = id.pub_key[0];
        setData(c, app_data, len);
    }
    void onAnonDataRecv(mesh::Packet *, const uint8_t *, const mesh::Identity &sender,
                        uint8_t *data, size_t len) override {
        HookCall &c = add(HookCall::ANON);
        c.type = sender.pub_key[0];
        setData(c, data, len);
    }
    void onControlDataRecv(mesh::Packet *p) override {
        setData(add(HookCall::CONTROL), p->payload, p->payload_len);
    }
    void onRawDataRecv(mesh::Packet *p) override {
        setData(add(HookCall::RAW), p->payload, p->payload_len);
    }
    void onGroupDataRecv(mesh::Packet *, uint8_t type, const mesh::GroupChannel &ch, uint8_t *data,
                         size_t len) override {
        HookCall &c = add(HookCall::GROUP);
        c.type = type;
        // The first key byte tells apart channels that share a hash.
        c.index = ch.secret[0];
        setData(c, data, len);
    }
    void onAckRecv(mesh::Packet *p, uint32_t code) override {
        HookCall &c = add(HookCall::ACK);
        c.value = code;
        c.type = p->getPayloadType();
    }

  private:
    HookCall &add(HookCall::Kind kind) {
        // Once the log is full, the last slot is reused: last still finds the newest call, but
        // count and totalCalls stop growing with it.
        HookCall &c = calls[n_calls < MAX_CALLS ? n_calls++ : MAX_CALLS - 1];
        c = HookCall{};
        c.kind = kind;
        return c;
    }
    static void setData(HookCall &c, const uint8_t *data, size_t len) {
        c.len = len;
        // The guard keeps memcpy from being handed a null pointer when there is no data.
        if (len > 0) std::memcpy(c.data, data, len);
    }

    HookCall calls[MAX_CALLS];
    int n_calls = 0;
    int matching[MAX_PEERS];
    int n_matching = 0;
};
