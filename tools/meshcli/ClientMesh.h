#pragma once

// The client station's mesh node: it forwards nothing, opens what repeaters send it and
// hands everything that matters to a listener. Its peers are the repeaters it talks to; their
// shared secrets let the core open their datagrams and path returns.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "Mesh.h"

namespace meshcli {

class ClientMesh final : public mesh::Mesh {
  public:
    // A correctly signed advert, as heard.
    struct Advert {
        mesh::Identity id;
        uint32_t timestamp = 0;
        const uint8_t *app_data = nullptr;
        size_t app_data_len = 0;
        float snr_db = 0;
        float rssi_dbm = 0;
        uint8_t path_len = 0;  // path length byte
        const uint8_t *path = nullptr;
    };

    // Called from inside loop(); the data is borrowed for the call.
    class Listener {
      public:
        virtual void onAdvert(const Advert &) {}
        // A PAYLOAD_RESPONSE plaintext from a peer, from a datagram or a path return.
        virtual void onResponse(int, const uint8_t *, size_t) {}
        // A path return told us how to reach the peer (path length byte and hashes).
        virtual void onRoute(int, const uint8_t *, uint8_t) {}
        virtual void onText(int, const uint8_t *, size_t) {}
        virtual void onAck(uint32_t) {}
        virtual void onControl(const mesh::Packet &, float) {}

      protected:
        ~Listener() = default;
    };

    ClientMesh(mesh::Radio &radio, mesh::MillisecondClock &ms, mesh::RNG &rng, mesh::RTCClock &rtc,
               mesh::PacketManager &mgr, mesh::MeshTables &tables);

    void setListener(Listener *listener) { _listener = listener; }
    // One line per frame received and sent, for --verbose; null: quiet.
    void setTrace(std::ostream *trace) { _trace = trace; }

    // The peer's index, adding it (and agreeing its secret) when new.
    int addPeer(const mesh::Identity &id);
    const mesh::Identity &peerId(int idx) const { return _peers[size_t(idx)].id; }
    const uint8_t *peerSecret(int idx) const { return _peers[size_t(idx)].secret.data(); }

    // Nothing queued and nothing on the air: safe to end the process.
    bool isQuiet() const;
    // Frames received so far, of any kind and from anyone.
    uint64_t framesHeard() const { return _frames_heard; }

  protected:
    // A client answers at once; there is no relaying to stagger.
    int calcRxDelay(float, uint32_t) const override { return 0; }
    void logRx(mesh::Packet *packet, int len, float score) override;
    void logTx(mesh::Packet *packet, int len) override;

    int searchPeersByHash(const uint8_t *hash) override;
    void getPeerSharedSecret(uint8_t *dest_secret, int peer_idx) override;
    void onPeerDataRecv(mesh::Packet *packet, uint8_t type, int sender_idx, const uint8_t *secret,
                        uint8_t *data, size_t len) override;
    bool onPeerPathRecv(mesh::Packet *packet, int sender_idx, const uint8_t *secret, uint8_t *path,
                        uint8_t path_len, uint8_t extra_type, uint8_t *extra,
                        uint8_t extra_len) override;
    void onAdvertRecv(mesh::Packet *packet, const mesh::Identity &id, uint32_t timestamp,
                      const uint8_t *app_data, size_t app_data_len) override;
    void onControlDataRecv(mesh::Packet *packet) override;
    void onAckRecv(mesh::Packet *packet, uint32_t ack_crc) override;

  private:
    struct Peer {
        mesh::Identity id;
        std::array<uint8_t, mesh::SECRET_BYTES> secret;
    };

    // Maps a candidate index of the last search to a peer, or -1.
    int peerOfCandidate(int candidate) const;

    void trace(const char *what, const mesh::Packet *packet, int len);

    Listener *_listener = nullptr;
    std::ostream *_trace = nullptr;
    uint64_t _frames_heard = 0;
    std::vector<Peer> _peers;
    std::vector<int> _candidates;
};

}  // namespace meshcli
