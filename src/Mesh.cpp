/*
 * Routes packets through the mesh and seals or opens their contents on top of the radio scheduler.
 * A received packet goes through onRecvPacket, which picks a handler by route and payload type;
 * the handler checks length and the seen table, hands the contents to a virtual hook, and returns
 * whether the packet is released or retransmitted. Outgoing packets are built by a create method,
 * which may return null, and then given to a send method, which sets the route and takes
 * ownership. The seen table is shared by both directions, so a node also recognises echoes of what
 * it sent itself.
 */
#include "Mesh.h"

#include <cstring>

#include "ByteOrder.h"
#include "Utils.h"

namespace mesh {

namespace {

constexpr int ACK_CODE_BYTES = 4;
constexpr int TIMESTAMP_BYTES = 4;
constexpr int TRACE_HEADER_BYTES = 9;  // tag, authentication code, flags
constexpr int ADVERT_FIXED_BYTES = PUB_KEY_BYTES + TIMESTAMP_BYTES + SIGNATURE_BYTES;
constexpr int MAX_ADVERT_DATA_BYTES = 32;
// Extra room after every plaintext: a hook may terminate text in place.
constexpr int PLAIN_BUF_BYTES = MAX_PAYLOAD_BYTES + 1;

// Construction limits, counted in plaintext bytes.
constexpr size_t DATAGRAM_OVERHEAD = 17;
constexpr size_t ANON_OVERHEAD = 48;
constexpr size_t GROUP_OVERHEAD = 16;
constexpr size_t PATH_RETURN_OVERHEAD = 5;
constexpr size_t PATH_RETURN_MAX = 166;
constexpr int PATH_RETURN_FILLER_BYTES = 4;
// Fills the extra-type byte when there is no extra. The receiver keeps the low four bits, so its
// hook sees type 0x0F.
constexpr uint8_t PATH_RETURN_NO_EXTRA = 0xFF;

// The route sits in the low two header bits and the payload type above them, so a packet can be
// rerouted without losing its type.
void setRouteType(Packet *packet, uint8_t route_type) {
    packet->header = uint8_t((packet->header & ~3) | route_type);
}

// The low six bits of a path length byte count the hashes and the top two hold the hash size minus
// one. For 0x42 that is 2 hashes of 2 bytes, so 4 bytes.
int pathBytes(uint8_t path_len) {
    return (path_len & 63) * ((path_len >> 6) + 1);
}

}  // namespace

Mesh::Mesh(Radio &radio, MillisecondClock &ms, RNG &rng, RTCClock &rtc, PacketManager &mgr,
           MeshTables &tables)
    : Dispatcher(radio, ms, mgr), self_id(), _rtc(&rtc), _rng(&rng), _tables(&tables) {}

// ---------------------------------------------------------------------------- receiving

DispatcherAction Mesh::onRecvPacket(Packet *packet) {
    uint8_t type = packet->getPayloadType();

    // Traces must be caught before the path tests below, because their path_len is a plain count
    // of signal readings and not an encoded hash count.
    if (packet->isRouteDirect() && type == PAYLOAD_TRACE) return onRecvTrace(packet);

    if (packet->isRouteDirect() && type == PAYLOAD_CONTROL && packet->payload_len > 0 &&
        (packet->payload[0] & 0x80) != 0) {
        // Zero-hop control data is for neighbours only; never forwarded.
        if (packet->getPathHashCount() == 0) onControlDataRecv(packet);
        return ACTION_RELEASE;
    }

    // Hashes left in the path mean the packet is still under way. A direct packet with an empty
    // path has arrived and falls through to the switch, just as floods do.
    if (packet->isRouteDirect() && packet->getPathHashCount() > 0) {
        return onRecvDirectNextHop(packet);
    }

    if (packet->isRouteFlood() && filterRecvFloodPacket(packet)) return ACTION_RELEASE;

    switch (type) {
        case PAYLOAD_REQUEST:
        case PAYLOAD_RESPONSE:
        case PAYLOAD_TEXT:
        case PAYLOAD_PATH_RETURN:
            return onRecvPeerDatagram(packet);

        case PAYLOAD_ACK:
            if (packet->payload_len < ACK_CODE_BYTES || _tables->wasSeen(packet)) {
                return ACTION_RELEASE;
            }
            // Marked before the hook runs, so a further copy of this acknowledgement is dropped at
            // the test above.
            _tables->markSeen(packet);
            onAckRecv(packet, readLE32(packet->payload));
            return routeRecvPacket(packet);

        case PAYLOAD_ADVERT:
            return onRecvAdvert(packet);

        case PAYLOAD_GROUP_TEXT:
        case PAYLOAD_GROUP_DATA:
            return onRecvGroupDatagram(packet);

        case PAYLOAD_ANON_REQUEST:
            return onRecvAnonDatagram(packet);

        case PAYLOAD_MULTIPART:
            onRecvMultiAck(packet);
            return ACTION_RELEASE;

        // Raw data is accepted from a direct route alone and is not forwarded from here, since the
        // path is already used up.
        case PAYLOAD_RAW:
            if (packet->isRouteDirect() && !_tables->wasSeen(packet)) {
                _tables->markSeen(packet);
                onRawDataRecv(packet);
            }
            return ACTION_RELEASE;

        default:
            return ACTION_RELEASE;
    }
}

// Handles one step of a trace. The route to follow lies in the payload after the 9-byte header,
// while path collects one signal reading for each hop done, so path_len also tells whose turn it
// is.
DispatcherAction Mesh::onRecvTrace(Packet *packet) {
    if (packet->path_len > MAX_HASH_COUNT || packet->payload_len < TRACE_HEADER_BYTES) {
        return ACTION_RELEASE;
    }
    uint32_t tag = readLE32(&packet->payload[0]);
    uint32_t auth_code = readLE32(&packet->payload[4]);
    uint8_t flags = packet->payload[8];
    const uint8_t *hashes = &packet->payload[TRACE_HEADER_BYTES];
    int len = packet->payload_len - TRACE_HEADER_BYTES;
    // The low two flag bits select hashes of 1, 2, 4 or 8 bytes. With flags 1 and three hops done,
    // offset is 3 * 2 = 6, so the fourth hash names the next node.
    int hash_len = 1 << (flags & 3);
    int offset = packet->path_len * hash_len;

    // The route is used up, so the node hearing the packet now gets the result: the readings in
    // path and the hashes they belong to.
    if (offset >= len) {
        onTraceRecv(packet, tag, auth_code, flags, packet->path, hashes, uint8_t(len));
        return ACTION_RELEASE;
    }
    // The hash must lie whole within the payload before it is compared, and path needs a free slot
    // for the reading. A trace meant for another node is released here without being marked as
    // seen.
    if (offset + hash_len <= len && self_id.isHashMatch(&hashes[offset], uint8_t(hash_len)) &&
        allowPacketForward(packet) && !_tables->wasSeen(packet) &&
        packet->path_len < MAX_HASH_COUNT) {
        _tables->markSeen(packet);
        packet->path[packet->path_len] = uint8_t(packet->_snr);
        packet->path_len++;
        return actionRetransmit(TRACE_PRIORITY, getDirectRetransmitDelay(packet));
    }
    return ACTION_RELEASE;
}

// Passes on a direct packet when this node's hash is first in its path; other nodes that overhear
// it release it.
DispatcherAction Mesh::onRecvDirectNextHop(Packet *packet) {
    uint8_t type = packet->getPayloadType();
    // This runs before the seen test as well, so the hook can be called again for a repeated copy
    // of the same acknowledgement.
    if (type == PAYLOAD_ACK && packet->payload_len >= ACK_CODE_BYTES) {
        // Every node on the route learns of the acknowledgement, next hop or not.
        onAckRecv(packet, readLE32(packet->payload));
    }
    if (!self_id.isHashMatch(packet->path, packet->getPathHashSize()) ||
        !allowPacketForward(packet)) {
        return ACTION_RELEASE;
    }
    // Multi-part packets branch off before the seen test because routeDirectMultiAck judges the
    // inner acknowledgement instead of the outer packet.
    if (type == PAYLOAD_MULTIPART) {
        routeDirectMultiAck(packet);
        return ACTION_RELEASE;
    }
    if (_tables->wasSeen(packet)) return ACTION_RELEASE;
    _tables->markSeen(packet);
    // Our hash has to go before anything is sent, or the next node would not find its own hash at
    // the front.
    removeSelfFromPath(packet);
    // Acknowledgements go out as newly built packets, possibly several, so the received one is
    // released.
    if (type == PAYLOAD_ACK) {
        routeDirectRecvAcks(packet, 0);
        return ACTION_RELEASE;
    }
    return actionRetransmit(0, getDirectRetransmitDelay(packet));
}

// Opens a datagram sealed between two known nodes. The payload holds the destination hash, the
// source hash, then the MAC and ciphertext, so 4 bytes or fewer carry no content.
DispatcherAction Mesh::onRecvPeerDatagram(Packet *packet) {
    if (packet->payload_len <= 4 || _tables->wasSeen(packet)) return ACTION_RELEASE;
    _tables->markSeen(packet);

    if (self_id.isHashMatch(&packet->payload[0])) {
        uint8_t type = packet->getPayloadType();
        int num = searchPeersByHash(&packet->payload[1]);
        uint8_t secret[SECRET_BYTES];
        uint8_t plain[PLAIN_BUF_BYTES];
        // One hash byte can fit several known peers, so each candidate's secret is tried until one
        // passes the MAC check. If none does, the packet is treated as somebody else's and may
        // still be forwarded.
        for (int j = 0; j < num; j++) {
            // A candidate the application cannot fill must not inherit the last secret.
            std::memset(secret, 0, sizeof(secret));
            getPeerSharedSecret(secret, j);
            int len =
                Utils::MACThenDecrypt(secret, plain, &packet->payload[2], packet->payload_len - 2);
            if (len <= 0) continue;
            if (type == PAYLOAD_PATH_RETURN) {
                // A malformed path return ends the search without the do-not-retransmit mark, so a
                // flood of it can still be passed on.
                if (!deliverPathReturn(packet, j, secret, plain, len)) break;
            } else {
                onPeerDataRecv(packet, type, j, secret, plain, size_t(len));
            }
            // The packet has reached its destination, and this mark makes routeRecvPacket below
            // stop the flood here.
            packet->markDoNotRetransmit();
            break;
        }
    }
    return routeRecvPacket(packet);
}

// Unpacks the path length byte, the path, the extra-type byte and the extra data, and returns
// false if they do not fit. With path length 0x42 and 16 plaintext bytes, the path takes 4, the
// type is at index 5 and extra_len is 16 - 2 - 4 = 10.
bool Mesh::deliverPathReturn(Packet *packet, int sender_idx, const uint8_t *secret, uint8_t *plain,
                             int plain_len) {
    uint8_t path_len = plain[0];
    if (!Packet::isValidPathLen(path_len)) return false;
    int n = pathBytes(path_len);
    // The path and the extra-type byte must lie within what was decrypted; a longer inner
    // path would point the hook past the plaintext.
    if (1 + n + 1 > plain_len) return false;
    uint8_t *path = &plain[1];
    uint8_t extra_type = plain[1 + n] & 0x0F;
    uint8_t *extra = &plain[2 + n];
    // Counts everything decrypted after the type byte, so the random filler of a path return
    // without extra is included.
    uint8_t extra_len = uint8_t(plain_len - 2 - n);

    // The answer travels direct, so its receiver fails the flood test here and does not answer in
    // turn, which ends the exchange after one reply.
    if (onPeerPathRecv(packet, sender_idx, secret, path, path_len, extra_type, extra, extra_len) &&
        packet->isRouteFlood()) {
        // Tell the sender the way back: the route this packet took to reach us.
        Packet *answer = createPathReturn(&packet->payload[1], secret, packet->path,
                                          uint8_t(packet->path_len), 0, nullptr, 0);
        if (answer) sendDirect(answer, path, path_len, PATH_RETURN_ANSWER_DELAY_MS);
    }
    return true;
}

// Checks a node's signed announcement before the hook sees it or it spreads further. Unlike an
// unopened datagram, one that fails the check is not forwarded.
DispatcherAction Mesh::onRecvAdvert(Packet *packet) {
    if (packet->payload_len < ADVERT_FIXED_BYTES) return ACTION_RELEASE;
    const uint8_t *key = &packet->payload[0];
    // Our own adverts come back from repeating neighbours and are dropped. Marking before the
    // signature check keeps later copies from repeating that costly step.
    if (self_id.matches(key) || _tables->wasSeen(packet)) return ACTION_RELEASE;
    _tables->markSeen(packet);

    uint32_t timestamp = readLE32(&packet->payload[PUB_KEY_BYTES]);
    const uint8_t *sig = &packet->payload[PUB_KEY_BYTES + TIMESTAMP_BYTES];
    const uint8_t *app_data = &packet->payload[ADVERT_FIXED_BYTES];
    int app_data_len = packet->payload_len - ADVERT_FIXED_BYTES;
    // Bounds the copy into message. Data past 32 bytes is left out of both the signature check and
    // the hook call.
    if (app_data_len > MAX_ADVERT_DATA_BYTES) app_data_len = MAX_ADVERT_DATA_BYTES;

    // The signature lies between the timestamp and the data in the packet but covers just those
    // and the key, so the signed bytes are joined up again here.
    uint8_t message[PUB_KEY_BYTES + TIMESTAMP_BYTES + MAX_ADVERT_DATA_BYTES];
    std::memcpy(message, key, PUB_KEY_BYTES + TIMESTAMP_BYTES);
    std::memcpy(&message[PUB_KEY_BYTES + TIMESTAMP_BYTES], app_data, app_data_len);
    Identity id(key);
    if (!id.verify(sig, message, PUB_KEY_BYTES + TIMESTAMP_BYTES + app_data_len)) {
        return ACTION_RELEASE;
    }
    onAdvertRecv(packet, id, timestamp, app_data, size_t(app_data_len));
    return routeRecvPacket(packet);
}

// Tries the channels sharing the packet's hash byte until one secret opens it. A delivered packet
// is not marked against retransmission, because other members of the group may still need the
// flood.
DispatcherAction Mesh::onRecvGroupDatagram(Packet *packet) {
    if (packet->payload_len <= 3 || _tables->wasSeen(packet)) return ACTION_RELEASE;
    _tables->markSeen(packet);

    GroupChannel channels[MAX_SEARCH_CHANNELS];
    int num = searchChannelsByHash(&packet->payload[0], channels, MAX_SEARCH_CHANNELS);
    // The hook's count is not relied on, as a larger one would run the loop past the array.
    if (num > MAX_SEARCH_CHANNELS) num = MAX_SEARCH_CHANNELS;
    uint8_t plain[PLAIN_BUF_BYTES];
    for (int j = 0; j < num; j++) {
        int len = Utils::MACThenDecrypt(channels[j].secret, plain, &packet->payload[1],
                                        packet->payload_len - 1);
        if (len > 0) {
            onGroupDataRecv(packet, packet->getPayloadType(), channels[j], plain, size_t(len));
            break;
        }
    }
    return routeRecvPacket(packet);
}

// Opens a request from a node that need not be known: its full public key follows the destination
// hash, and the secret is computed from that key and our private key.
DispatcherAction Mesh::onRecvAnonDatagram(Packet *packet) {
    constexpr int SEALED_AT = 1 + PUB_KEY_BYTES;
    if (packet->payload_len <= SEALED_AT + 2 || _tables->wasSeen(packet)) return ACTION_RELEASE;
    _tables->markSeen(packet);

    if (self_id.isHashMatch(&packet->payload[0])) {
        Identity sender(&packet->payload[1]);
        uint8_t secret[SECRET_BYTES];
        self_id.calcSharedSecret(secret, sender);
        uint8_t plain[PLAIN_BUF_BYTES];
        int len = Utils::MACThenDecrypt(secret, plain, &packet->payload[SEALED_AT],
                                        packet->payload_len - SEALED_AT);
        if (len > 0) {
            onAnonDataRecv(packet, secret, sender, plain, size_t(len));
            packet->markDoNotRetransmit();
        }
    }
    return routeRecvPacket(packet);
}

// The inner acknowledgement of a multi-part packet is judged on its own: same header and
// path, payload without the first byte. Copies differing only in their remaining-count
// therefore count as one, while a plain acknowledgement of the same code hashes apart.
static void innerAck(Packet &inner, const Packet *packet) {
    inner.header = packet->header;
    inner.path_len = packet->path_len;
    inner.transport_codes[0] = packet->transport_codes[0];
    inner.transport_codes[1] = packet->transport_codes[1];
    inner._snr = packet->_snr;
    Packet::writePath(inner.path, packet->path, uint8_t(packet->path_len));
    inner.payload_len = uint16_t(packet->payload_len - 1);
    std::memcpy(inner.payload, &packet->payload[1], inner.payload_len);
}

// The low half of the first byte names the wrapped type. At least 5 bytes are needed, so that 4
// remain for the code once that byte is removed.
void Mesh::onRecvMultiAck(Packet *packet) {
    if (packet->payload_len <= 4 || (packet->payload[0] & 0x0F) != PAYLOAD_ACK) return;
    Packet inner;
    innerAck(inner, packet);
    if (_tables->wasSeen(&inner)) return;
    _tables->markSeen(&inner);
    onAckRecv(&inner, readLE32(inner.payload));
}

// Relays a wrapped acknowledgement once, whichever of its copies is heard first, by starting a
// fresh series for the next hop.
void Mesh::routeDirectMultiAck(Packet *packet) {
    if (packet->payload_len <= 4 || (packet->payload[0] & 0x0F) != PAYLOAD_ACK) return;
    Packet inner;
    innerAck(inner, packet);
    if (_tables->wasSeen(&inner)) return;
    _tables->markSeen(&inner);
    removeSelfFromPath(&inner);
    // The upper half of the first byte tells how many copies the previous node still has to send.
    // The relay waits for them: with 2 remaining it starts from a delay of 3 spacings.
    uint32_t remaining = packet->payload[0] >> 4;
    routeDirectRecvAcks(&inner, (remaining + 1) * ACK_REPEAT_SPACING_MS);
}

// Sends the optional wrapped copies, counting down, and then the plain acknowledgement. With 2
// extras, a start of 0 and no direct delay, the copies marked 2 and 1 get 1 and 2 spacings, and
// the plain one shares the last delay of 2.
void Mesh::routeDirectRecvAcks(Packet *packet, uint32_t delay_millis) {
    if (packet->isMarkedDoNotRetransmit()) return;
    uint8_t extra = getExtraAckTransmitCount();
    for (int r = extra; r >= 1; r--) {
        delay_millis += getDirectRetransmitDelay(packet) + ACK_REPEAT_SPACING_MS;
        Packet *multi = createMultiAck(packet->payload, packet->payload_len, uint8_t(r));
        // With no packet to be had, this copy is skipped but its time slot stays used, so the
        // others keep their spacing.
        if (!multi) continue;
        multi->path_len = Packet::copyPath(multi->path, packet->path, uint8_t(packet->path_len));
        setRouteType(multi, ROUTE_DIRECT);
        sendPacket(multi, 0, delay_millis);
    }
    Packet *ack = createAck(packet->payload, packet->payload_len);
    if (!ack) return;
    ack->path_len = Packet::copyPath(ack->path, packet->path, uint8_t(packet->path_len));
    setRouteType(ack, ROUTE_DIRECT);
    sendPacket(ack, 0, delay_millis);
}

// Prepares a flood for repeating by adding our hash to the end of its path. Direct packets, and
// those marked as delivered, end here.
DispatcherAction Mesh::routeRecvPacket(Packet *packet) {
    if (!packet->isRouteFlood() || packet->isMarkedDoNotRetransmit()) return ACTION_RELEASE;
    int n = packet->getPathHashCount();
    int s = packet->getPathHashSize();
    // The new hash must fit both the count limit and the byte limit before path is written; the
    // forwarding hook is asked last.
    if (n + 1 > MAX_HASH_COUNT || (n + 1) * s > MAX_PATH_BYTES || !allowPacketForward(packet)) {
        return ACTION_RELEASE;
    }
    // With 2 hashes of 2 bytes in the path, ours goes to bytes 4 and 5, the count becomes 3, and
    // so does the priority value.
    std::memcpy(&packet->path[n * s], self_id.pub_key, s);
    packet->setPathHashCount(uint8_t(n + 1));
    // The delay is worked out after the path has grown, so it reflects the length that will go on
    // the air.
    return actionRetransmit(uint8_t(n + 1), getRetransmitDelay(packet));
}

// Shifts the remaining hashes to the front and lowers the count, leaving the hash size alone. For
// 3 hashes of 2 bytes, 4 bytes move; the regions overlap, hence memmove.
void Mesh::removeSelfFromPath(Packet *packet) {
    int n = packet->getPathHashCount();
    if (n == 0) return;
    int s = packet->getPathHashSize();
    std::memmove(packet->path, &packet->path[s], size_t(n - 1) * size_t(s));
    packet->setPathHashCount(uint8_t(n - 1));
}

// ---------------------------------------------------------------------------- hooks

uint32_t Mesh::getCADFailRetryDelay() const {
    return 120 * _rng->nextInt(1, 4);
}

bool Mesh::filterRecvFloodPacket(Packet *) {
    return false;
}
// By default a node repeats nothing: this hook guards floods, direct next hops and traces alike,
// so a repeater has to override it.
bool Mesh::allowPacketForward(const Packet *) {
    return false;
}
// Picks a random multiple of about half the packet's airtime, so that neighbours repeating the
// same flood tend not to collide. An airtime of 500 gives steps of 260.
uint32_t Mesh::getRetransmitDelay(const Packet *packet) {
    uint32_t t = _radio->getEstAirtimeFor(packet->getRawLength()) * 52 / 100;
    return t * _rng->nextInt(0, 5);
}
uint32_t Mesh::getDirectRetransmitDelay(const Packet *) {
    return 0;
}
uint8_t Mesh::getExtraAckTransmitCount() const {
    return 0;
}
int Mesh::searchPeersByHash(const uint8_t *) {
    return 0;
}
// Leaving the secret untouched is allowed, since the caller zeroes it before each call.
void Mesh::getPeerSharedSecret(uint8_t *, int) {}
void Mesh::onPeerDataRecv(Packet *, uint8_t, int, const uint8_t *, uint8_t *, size_t) {}
void Mesh::onTraceRecv(Packet *, uint32_t, uint32_t, uint8_t, const uint8_t *, const uint8_t *,
                       uint8_t) {}
// Returning false means that no path return is sent back as an answer.
bool Mesh::onPeerPathRecv(Packet *, int, const uint8_t *, uint8_t *, uint8_t, uint8_t, uint8_t *,
                          uint8_t) {
    return false;
}
void Mesh::onAdvertRecv(Packet *, const Identity &, uint32_t, const uint8_t *, size_t) {}
void Mesh::onAnonDataRecv(Packet *, const uint8_t *, const Identity &, uint8_t *, size_t) {}
void Mesh::onPathRecv(Packet *, Identity &, uint8_t *, uint8_t, uint8_t, uint8_t *, uint8_t) {}
void Mesh::onControlDataRecv(Packet *) {}
void Mesh::onRawDataRecv(Packet *) {}
int Mesh::searchChannelsByHash(const uint8_t *, GroupChannel[], int) {
    return 0;
}
void Mesh::onGroupDataRecv(Packet *, uint8_t, const GroupChannel &, uint8_t *, size_t) {}
void Mesh::onAckRecv(Packet *, uint32_t) {}

// ---------------------------------------------------------------------------- construction

Packet *Mesh::createSealed(uint8_t type, const uint8_t *prefix, int prefix_len,
                           const uint8_t *secret, const uint8_t *data, size_t data_len) {
    Packet *packet = obtainNewPacket();
    if (!packet) return nullptr;
    packet->header = uint8_t(type << 2);
    std::memcpy(packet->payload, prefix, size_t(prefix_len));
    int sealed = Utils::encryptThenMAC(secret, &packet->payload[prefix_len], data, int(data_len));
    packet->payload_len = uint16_t(prefix_len + sealed);
    return packet;
}

// Builds an unencrypted packet. The size is tested before a packet is taken from the pool, so a
// refusal leaves nothing to give back; data may be null when len is 0.
Packet *Mesh::createPlain(uint8_t type, const uint8_t *data, size_t len) {
    if (len > size_t(MAX_PAYLOAD_BYTES)) return nullptr;
    Packet *packet = obtainNewPacket();
    if (!packet) return nullptr;
    packet->header = uint8_t(type << 2);
    if (len > 0) std::memcpy(packet->payload, data, len);
    packet->payload_len = uint16_t(len);
    return packet;
}

Packet *Mesh::createDatagram(uint8_t type, const Identity &dest, const uint8_t *secret,
                             const uint8_t *data, size_t data_len) {
    if (type != PAYLOAD_REQUEST && type != PAYLOAD_RESPONSE && type != PAYLOAD_TEXT) {
        return nullptr;
    }
    if (data_len + DATAGRAM_OVERHEAD > size_t(MAX_PAYLOAD_BYTES)) return nullptr;
    // Destination first, then source, the order in which onRecvPeerDatagram reads them.
    uint8_t prefix[2] = {dest.pub_key[0], self_id.pub_key[0]};
    return createSealed(type, prefix, 2, secret, data, data_len);
}

// The secret must belong to sender and dest, because the receiver recomputes it from the sender
// key carried in the packet.
Packet *Mesh::createAnonDatagram(uint8_t type, const LocalIdentity &sender, const Identity &dest,
                                 const uint8_t *secret, const uint8_t *data, size_t data_len) {
    if (type != PAYLOAD_ANON_REQUEST) return nullptr;
    if (data_len + ANON_OVERHEAD > size_t(MAX_PAYLOAD_BYTES)) return nullptr;
    uint8_t prefix[1 + PUB_KEY_BYTES];
    prefix[0] = dest.pub_key[0];
    std::memcpy(&prefix[1], sender.pub_key, PUB_KEY_BYTES);
    return createSealed(type, prefix, sizeof(prefix), secret, data, data_len);
}

Packet *Mesh::createGroupDatagram(uint8_t type, const GroupChannel &channel, const uint8_t *data,
                                  size_t data_len) {
    if (type != PAYLOAD_GROUP_TEXT && type != PAYLOAD_GROUP_DATA) return nullptr;
    if (data_len + GROUP_OVERHEAD > size_t(MAX_PAYLOAD_BYTES)) return nullptr;
    return createSealed(type, channel.hash, NODE_HASH_BYTES, channel.secret, data, data_len);
}

Packet *Mesh::createPathReturn(const uint8_t *dest_hash, const uint8_t *secret, const uint8_t *path,
                               uint8_t path_len, uint8_t extra_type, const uint8_t *extra,
                               size_t extra_len) {
    // An invalid path length byte would make the receiver drop the path return anyway.
    if (!Packet::isValidPathLen(path_len)) return nullptr;
    int n = pathBytes(path_len);
    // The path and the extra share one limit: a path of 4 bytes leaves room for 166 - 5 - 4 = 157
    // extra bytes.
    if (size_t(n) + extra_len + PATH_RETURN_OVERHEAD > PATH_RETURN_MAX) return nullptr;

    uint8_t plain[PLAIN_BUF_BYTES];
    int len = 0;
    plain[len++] = path_len;
    std::memcpy(&plain[len], path, size_t(n));
    len += n;
    if (extra_len > 0) {
        plain[len++] = extra_type;
        std::memcpy(&plain[len], extra, extra_len);
        len += int(extra_len);
    } else {
        // Random filler: two path returns of the same route must not look alike on air.
        plain[len++] = PATH_RETURN_NO_EXTRA;
        _rng->random(&plain[len], PATH_RETURN_FILLER_BYTES);
        len += PATH_RETURN_FILLER_BYTES;
    }
    uint8_t prefix[2] = {dest_hash[0], self_id.pub_key[0]};
    return createSealed(PAYLOAD_PATH_RETURN, prefix, 2, secret, plain, size_t(len));
}

Packet *Mesh::createPathReturn(const Identity &dest, const uint8_t *secret, const uint8_t *path,
                               uint8_t path_len, uint8_t extra_type, const uint8_t *extra,
                               size_t extra_len) {
    return createPathReturn(dest.pub_key, secret, path, path_len, extra_type, extra, extra_len);
}

// Writes key, timestamp, signature and data in the layout onRecvAdvert expects, and refuses data
// longer than that method would verify.
Packet *Mesh::createAdvert(const LocalIdentity &id, const uint8_t *app_data, size_t app_data_len) {
    if (app_data_len > size_t(MAX_ADVERT_DATA_BYTES)) return nullptr;
    Packet *packet = obtainNewPacket();
    if (!packet) return nullptr;
    packet->header = uint8_t(PAYLOAD_ADVERT << 2);

    uint8_t *p = packet->payload;
    std::memcpy(p, id.pub_key, PUB_KEY_BYTES);
    writeLE32(&p[PUB_KEY_BYTES], _rtc->getCurrentTime());
    if (app_data_len > 0) std::memcpy(&p[ADVERT_FIXED_BYTES], app_data, app_data_len);

    uint8_t message[PUB_KEY_BYTES + TIMESTAMP_BYTES + MAX_ADVERT_DATA_BYTES];
    // The timestamp is copied from the packet instead of being read from the clock again, so the
    // signed value and the sent value cannot differ.
    std::memcpy(message, p, PUB_KEY_BYTES + TIMESTAMP_BYTES);
    if (app_data_len > 0)
        std::memcpy(&message[PUB_KEY_BYTES + TIMESTAMP_BYTES], app_data, app_data_len);
    id.sign(&p[PUB_KEY_BYTES + TIMESTAMP_BYTES], message,
            int(PUB_KEY_BYTES + TIMESTAMP_BYTES + app_data_len));
    packet->payload_len = uint16_t(ADVERT_FIXED_BYTES + app_data_len);
    return packet;
}

// Takes the bytes as received, so a relayed acknowledgement longer than the 4-byte code keeps its
// remainder.
Packet *Mesh::createAck(const uint8_t *ack, size_t len) {
    return createPlain(PAYLOAD_ACK, ack, len);
}

Packet *Mesh::createAck(uint32_t ack_crc) {
    uint8_t code[ACK_CODE_BYTES];
    writeLE32(code, ack_crc);
    return createPlain(PAYLOAD_ACK, code, sizeof(code));
}

// The count shares a byte with the type, so remaining must stay within 0 to 15; higher bits would
// be lost.
Packet *Mesh::createMultiAck(const uint8_t *ack, size_t len, uint8_t remaining) {
    // One byte more than the acknowledgement it carries, so a received one of full size
    // cannot be wrapped.
    if (len + 1 > size_t(MAX_PAYLOAD_BYTES)) return nullptr;
    Packet *packet = obtainNewPacket();
    if (!packet) return nullptr;
    packet->header = uint8_t(PAYLOAD_MULTIPART << 2);
    packet->payload[0] = uint8_t((remaining << 4) | PAYLOAD_ACK);
    if (len > 0) std::memcpy(&packet->payload[1], ack, len);
    packet->payload_len = uint16_t(1 + len);
    return packet;
}

// Writes just the 9-byte header; sendDirect appends the route to the payload afterwards.
Packet *Mesh::createTrace(uint32_t tag, uint32_t auth_code, uint8_t flags) {
    Packet *packet = obtainNewPacket();
    if (!packet) return nullptr;
    packet->header = uint8_t(PAYLOAD_TRACE << 2);
    writeLE32(&packet->payload[0], tag);
    writeLE32(&packet->payload[4], auth_code);
    packet->payload[8] = flags;
    packet->payload_len = TRACE_HEADER_BYTES;
    return packet;
}

Packet *Mesh::createRawData(const uint8_t *data, size_t len) {
    return createPlain(PAYLOAD_RAW, data, len);
}

// onRecvPacket delivers control data if the first byte has its top bit set and it came direct with
// an empty path, so the caller sets that bit and sends it zero-hop.
Packet *Mesh::createControlData(const uint8_t *data, size_t len) {
    return createPlain(PAYLOAD_CONTROL, data, len);
}

// ---------------------------------------------------------------------------- sending

void Mesh::queueSend(Packet *packet, uint8_t route_type, uint8_t priority, uint32_t delay_millis) {
    setRouteType(packet, route_type);
    _tables->markSeen(packet);
    sendPacket(packet, priority, delay_millis);
}

static uint8_t floodPriority(const Packet *packet) {
    switch (packet->getPayloadType()) {
        case PAYLOAD_PATH_RETURN:
            return 2;
        case PAYLOAD_ADVERT:
            return 3;
        default:
            return 1;
    }
}

// Starts a flood with an empty path in which each repeater will add a hash of path_hash_size
// bytes. The packet is consumed either way: a trace or a size outside 1 to 3 sends it back to the
// pool.
void Mesh::sendFlood(Packet *packet, uint32_t delay_millis, uint8_t path_hash_size) {
    if (packet->getPayloadType() == PAYLOAD_TRACE || path_hash_size < 1 || path_hash_size > 3) {
        releasePacket(packet);
        return;
    }
    packet->setPathHashSizeAndCount(path_hash_size, 0);
    queueSend(packet, ROUTE_FLOOD, floodPriority(packet), delay_millis);
}

void Mesh::sendFlood(Packet *packet, const uint16_t (&transport_codes)[2], uint32_t delay_millis,
                     uint8_t path_hash_size) {
    if (packet->getPayloadType() == PAYLOAD_TRACE || path_hash_size < 1 || path_hash_size > 3) {
        releasePacket(packet);
        return;
    }
    // The codes are part of the packet and have to be in place before it is marked and queued.
    packet->transport_codes[0] = transport_codes[0];
    packet->transport_codes[1] = transport_codes[1];
    packet->setPathHashSizeAndCount(path_hash_size, 0);
    queueSend(packet, ROUTE_SCOPED_FLOOD, floodPriority(packet), delay_millis);
}

// Sends along a known path and consumes the packet even when it is refused. For a trace path_len
// is a plain number of bytes; otherwise it is the encoded length byte.
void Mesh::sendDirect(Packet *packet, const uint8_t *path, uint8_t path_len,
                      uint32_t delay_millis) {
    uint8_t priority = 0;
    if (packet->getPayloadType() == PAYLOAD_TRACE) {
        if (packet->payload_len + path_len > MAX_PAYLOAD_BYTES) {
            releasePacket(packet);
            return;
        }
        // A trace carries its route in the payload because path must start empty to collect
        // readings. A 4-byte route after the 9-byte header makes payload_len 13.
        std::memcpy(&packet->payload[packet->payload_len], path, path_len);
        packet->payload_len = uint16_t(packet->payload_len + path_len);
        packet->path_len = 0;
        priority = TRACE_PRIORITY;
    } else {
        if (!Packet::isValidPathLen(path_len)) {
            releasePacket(packet);
            return;
        }
        packet->path_len = Packet::copyPath(packet->path, path, path_len);
        if (packet->getPayloadType() == PAYLOAD_PATH_RETURN) priority = 1;
    }
    queueSend(packet, ROUTE_DIRECT, priority, delay_millis);
}

// An empty path on a direct route makes each node that hears the packet treat it as arrived, and
// routeRecvPacket does not repeat it.
void Mesh::sendZeroHop(Packet *packet, uint32_t delay_millis) {
    packet->path_len = 0;
    queueSend(packet, ROUTE_DIRECT, 0, delay_millis);
}

void Mesh::sendZeroHop(Packet *packet, const uint16_t (&transport_codes)[2],
                       uint32_t delay_millis) {
    packet->transport_codes[0] = transport_codes[0];
    packet->transport_codes[1] = transport_codes[1];
    packet->path_len = 0;
    queueSend(packet, ROUTE_SCOPED_DIRECT, 0, delay_millis);
}

}  // namespace mesh
