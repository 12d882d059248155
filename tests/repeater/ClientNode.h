/*
 * Plays the client side against one repeater so that tests can send requests and inspect what
 * comes back. Outgoing data is sealed into a datagram and handed to one send routine, which floods
 * it or follows a given path. For incoming packets the base class looks up the peer and its secret
 * through the overrides, and the receive hooks append to replies and acks. The shared secret is
 * computed once, at construction, and serves both directions.
 */
#pragma once

#include <cstring>
#include <vector>

#include "Mesh.h"
#include "NodeKit.h"
#include "Utils.h"

// A bare client of one repeater on the in-memory network: it seals anonymous and peer
// requests, and records every response, path return and acknowledgement it opens.
class ClientNode : public mesh::Mesh {
  public:
    ClientNode(NodeKit &kit, const mesh::LocalIdentity &id, const mesh::Identity &server)
        : mesh::Mesh(kit.radio, kit.clock, kit.rng, kit.rtc, kit.mgr, kit.tables), server(server) {
        // The identity must be in place before the secret is computed from it.
        self_id = id;
        self_id.calcSharedSecret(secret, server);
        begin();
    }

    struct Reply {
        uint8_t type;
        bool via_path_return;
        std::vector<uint8_t> data;
        std::vector<uint8_t> path;  // for a path return: the route to the server
        uint8_t path_len = 0;
    };

    // kind 0 login (data = password), 1..3 queries (data = the route back: length byte + hashes)
    void sendAnon(uint32_t timestamp, uint8_t kind, const std::vector<uint8_t> &data, bool flood,
                  const uint8_t *path = nullptr, uint8_t path_len = 0) {
        std::vector<uint8_t> plain(4);
        std::memcpy(plain.data(), &timestamp, 4);
        // A login carries no kind byte and ends in a zero instead: password abc makes 4 + 3 + 1 =
        // 8 bytes, with the text starting at byte 4.
        if (kind != 0) plain.push_back(kind);
        plain.insert(plain.end(), data.begin(), data.end());
        if (kind == 0) plain.push_back(0);
        send(createAnonDatagram(mesh::PAYLOAD_ANON_REQUEST, self_id, server, secret, plain.data(),
                                plain.size()),
             flood, path, path_len);
    }

    void sendPeer(uint8_t type, const std::vector<uint8_t> &plain, bool flood,
                  const uint8_t *path = nullptr, uint8_t path_len = 0) {
        send(createDatagram(type, server, secret, plain.data(), plain.size()), flood, path,
             path_len);
    }

    void send(mesh::Packet *p, bool flood, const uint8_t *path, uint8_t path_len) {
        // A packet that could not be created is dropped silently, so nothing goes out.
        if (p == nullptr) return;
        if (flood) {
            sendFlood(p);
        } else {
            sendDirect(p, path, path_len);
        }
    }

    std::vector<Reply> replies;
    std::vector<uint32_t> acks;
    mesh::Identity server;
    uint8_t secret[mesh::SECRET_BYTES];

  protected:
    // The server is the only peer, so the hooks below can ignore the peer index.
    int searchPeersByHash(const uint8_t *hash) override { return server.isHashMatch(hash) ? 1 : 0; }
    void getPeerSharedSecret(uint8_t *dest, int) override {
        std::memcpy(dest, secret, mesh::SECRET_BYTES);
    }
    void onPeerDataRecv(mesh::Packet *, uint8_t type, int, const uint8_t *, uint8_t *data,
                        size_t len) override {
        replies.push_back({type, false, std::vector<uint8_t>(data, data + len), {}, 0});
    }
    bool onPeerPathRecv(mesh::Packet *, int, const uint8_t *, uint8_t *path, uint8_t path_len,
                        uint8_t extra_type, uint8_t *extra, uint8_t extra_len) override {
        Reply r{extra_type, true, std::vector<uint8_t>(extra, extra + extra_len), {}, path_len};
        // path_len is an encoded byte, not a byte count; writePath returns the count, and its copy
        // in scratch is not read.
        r.path.assign(path, path + mesh::Packet::writePath(scratch, path, path_len));
        replies.push_back(r);
        return false;
    }
    void onAckRecv(mesh::Packet *, uint32_t ack_crc) override { acks.push_back(ack_crc); }

  private:
    uint8_t scratch[mesh::MAX_PATH_BYTES];
};
