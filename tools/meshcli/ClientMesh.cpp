/*
 * Bridges the mesh core and the client: the core's receive hooks come in here and go out as calls
 * on one listener, with sender positions turned into peer indices. Before a datagram or path
 * return can be opened, the core searches the peers by hash, which refills the candidate list, and
 * then asks for the secret by position in that list. The later data and path hooks use the same
 * positions, so they hold only until the next search.
 */
#include "ClientMesh.h"

#include <cstdio>
#include <cstring>
#include <ostream>

#include "Packet.h"
#include "PacketManager.h"
#include "Radio.h"

namespace meshcli {

ClientMesh::ClientMesh(mesh::Radio &radio, mesh::MillisecondClock &ms, mesh::RNG &rng,
                       mesh::RTCClock &rtc, mesh::PacketManager &mgr, mesh::MeshTables &tables)
    : mesh::Mesh(radio, ms, rng, rtc, mgr, tables) {}

// Peers are only ever appended, so a returned index stays valid for the life of the node. The
// secret is computed once, here, before the peer becomes searchable.
int ClientMesh::addPeer(const mesh::Identity &id) {
    for (size_t i = 0; i < _peers.size(); i++) {
        if (_peers[i].id.matches(id)) return int(i);
    }
    Peer p;
    p.id = id;
    self_id.calcSharedSecret(p.secret.data(), id);
    _peers.push_back(p);
    return int(_peers.size() - 1);
}

void ClientMesh::trace(const char *what, const mesh::Packet *packet, int len) {
    if (_trace == nullptr) return;
    char line[128];
    std::snprintf(line, sizeof line, "[%s] type %u route %u hops %u len %d snr %.2f dB\n", what,
                  unsigned(packet->getPayloadType()), unsigned(packet->getRouteType()),
                  unsigned(packet->getPathHashCount()), len, double(packet->getSNR()));
    *_trace << line;
    _trace->flush();
}

void ClientMesh::logRx(mesh::Packet *packet, int len, float) {
    // Counted even when tracing is off, since framesHeard() must not depend on --verbose.
    _frames_heard++;
    trace("rx", packet, len);
}

void ClientMesh::logTx(mesh::Packet *packet, int len) {
    trace("tx", packet, len);
}

bool ClientMesh::isQuiet() const {
    // Both tests are needed: a frame being sent is held in outbound and no longer counts as
    // queued.
    return outbound == nullptr && _mgr->getOutboundTotal() == 0;
}

// A hash is shorter than a key, so several peers can match; each is a candidate. With matches at
// peers 1 and 4 this returns 2, and candidate 1 then means peer 4.
int ClientMesh::searchPeersByHash(const uint8_t *hash) {
    _candidates.clear();
    for (size_t i = 0; i < _peers.size(); i++) {
        if (_peers[i].id.isHashMatch(hash)) _candidates.push_back(int(i));
    }
    return int(_candidates.size());
}

int ClientMesh::peerOfCandidate(int candidate) const {
    if (candidate < 0 || size_t(candidate) >= _candidates.size()) return -1;
    return _candidates[size_t(candidate)];
}

void ClientMesh::getPeerSharedSecret(uint8_t *dest_secret, int peer_idx) {
    int peer = peerOfCandidate(peer_idx);
    // For a position outside the last search dest_secret is left untouched.
    if (peer >= 0) std::memcpy(dest_secret, _peers[size_t(peer)].secret.data(), mesh::SECRET_BYTES);
}

void ClientMesh::onPeerDataRecv(mesh::Packet *, uint8_t type, int sender_idx, const uint8_t *,
                                uint8_t *data, size_t len) {
    int peer = peerOfCandidate(sender_idx);
    if (peer < 0 || _listener == nullptr) return;
    if (type == mesh::PAYLOAD_RESPONSE) _listener->onResponse(peer, data, len);
    if (type == mesh::PAYLOAD_TEXT) _listener->onText(peer, data, len);
}

bool ClientMesh::onPeerPathRecv(mesh::Packet *, int sender_idx, const uint8_t *, uint8_t *path,
                                uint8_t path_len, uint8_t extra_type, uint8_t *extra,
                                uint8_t extra_len) {
    int peer = peerOfCandidate(sender_idx);
    if (peer < 0) return false;
    if (_listener != nullptr) {
        // The route goes first, so the listener already knows it when it handles the answer
        // carried in the same packet.
        _listener->onRoute(peer, path, path_len);
        // Only the low four bits name the type: 0x31 is compared as 0x01.
        if ((extra_type & 0x0F) == mesh::PAYLOAD_RESPONSE) {
            _listener->onResponse(peer, extra, extra_len);
        }
    }
    // Answering with our own path return teaches the repeater the route back to us.
    return true;
}

void ClientMesh::onAdvertRecv(mesh::Packet *packet, const mesh::Identity &id, uint32_t timestamp,
                              const uint8_t *app_data, size_t app_data_len) {
    if (_listener == nullptr) return;
    Advert a;
    a.id = id;
    a.timestamp = timestamp;
    // app_data and path point into the core's buffers, so a listener must copy what it wants to
    // keep.
    a.app_data = app_data;
    a.app_data_len = app_data_len;
    a.snr_db = packet->getSNR();
    a.rssi_dbm = _radio->getLastRSSI();
    a.path_len = uint8_t(packet->path_len);
    a.path = packet->path;
    _listener->onAdvert(a);
}

void ClientMesh::onControlDataRecv(mesh::Packet *packet) {
    if (_listener != nullptr) _listener->onControl(*packet, packet->getSNR());
}

void ClientMesh::onAckRecv(mesh::Packet *, uint32_t ack_crc) {
    if (_listener != nullptr) _listener->onAck(ack_crc);
}

}  // namespace meshcli
