/*
 * Runs a repeater node: it decides which packets to relay and when, tracks repeaters heard nearby,
 * and answers logins, requests and text commands. A received packet enters through onRecvPacket,
 * which sets recv_pkt_region; the forwarding check and the flood replies read it afterwards.
 * Request handlers fill the shared reply_data and return its length, 0 meaning no answer, and
 * their callers then pick the route. begin() must come before loop(), since it supplies the file
 * system and the stored settings. loop() serves the deadlines that other methods set, where 0
 * means off.
 */
#include "MyMesh.h"

#include <Arduino.h>
#include <RTClib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ByteOrder.h"
#include "IdentityStore.h"
#include "RoutingPolicy.h"
#include "StatsFormatHelper.h"
#include "TxtDataHelpers.h"
#include "Utils.h"
#include "portduino/PortduinoMeshFS.h"

using mesh::readLE32;
using mesh::writeLE16;
using mesh::writeLE32;

namespace {

constexpr const char *PACKET_LOG_FILE = "/packet_log";
// Counted from the latest change, so a burst of changes ends in one write.
constexpr uint32_t CONTACTS_SAVE_DELAY_MS = 5000;
constexpr uint32_t REPLY_DELAY_MS = 300;
constexpr uint32_t ACK_DELAY_MS = 200;
constexpr uint32_t TEXT_REPLY_DELAY_MS = 600;
constexpr uint32_t DISCOVER_WINDOW_MS = 60000;
constexpr int TELEMETRY_BYTES = 180;
constexpr int ACCESS_LIST_LIMIT = 180;
// Counts the entries alone and not the 8 bytes ahead of them. With 6-byte key prefixes an entry
// takes 11 bytes, so 11 entries (121 bytes) fit.
constexpr int NEIGHBOURS_REPLY_LIMIT = 130;
// Checked before an entry is written. One may start at offset 133 and add a newline, 8 hex digits,
// two colons, up to 11 characters of age and 4 of SNR: 26 in all, which ends at 159 and leaves
// room for the terminator in 160 bytes.
constexpr int NEIGHBORS_TEXT_LIMIT = 134;

// The high four bits of the first byte give the kind. The low four carry flags in a request and
// the node type in a response.
constexpr uint8_t CTL_DISCOVER_REQ = 0x80;
constexpr uint8_t CTL_DISCOVER_RESP = 0x90;
constexpr uint8_t DISCOVER_FILTER_REPEATERS = 0x04;
constexpr uint8_t DISCOVER_PREFIX_ONLY = 0x01;

}  // namespace

// Indexed by the size of a path hash in bytes, 1 to 3; the value is the number of own hashes in
// the path at which a flood counts as looping. Short hashes collide between nodes more easily, so
// they are allowed more matches.
const uint8_t MyMesh::max_loop_minimal[4] = {0, 4, 2, 1};
const uint8_t MyMesh::max_loop_moderate[4] = {0, 2, 1, 1};
const uint8_t MyMesh::max_loop_strict[4] = {0, 1, 1, 1};

// Touches neither the radio settings nor the storage. Until begin() sets _fs, the save methods
// return false and nothing is logged.
MyMesh::MyMesh(mesh::MainBoard &board, mesh::Radio &radio, mesh::MillisecondClock &ms,
               mesh::RNG &rng, mesh::RTCClock &rtc, SimpleMeshTables &tables,
               RadioControl &radio_ctl, SensorManager &sensors)
    : mesh::Mesh(radio, ms, rng, rtc, packet_pool, tables),
      _board(&board),
      _seen(&tables),
      _radio_ctl(&radio_ctl),
      _sensors(&sensors),
      _console(nullptr),
      region_map(key_store),
      temp_map(key_store),
      recv_pkt_region(nullptr),
      next_local_advert(0),
      next_flood_advert(0),
      discover_limiter(4, 120),
      anon_limiter(4, 180),
      reply_path_len(0xFF),
      dirty_contacts_expiry(0),
      telemetry(TELEMETRY_BYTES),
      _fs(nullptr),
      last_millis(0),
      uptime_millis(0),
      _cli(board, rtc, sensors, region_map, acl, &_prefs, this),
      region_load_active(false),
      pending_discover_tag(0),
      pending_discover_until(0),
      set_radio_at(0),
      revert_radio_at(0),
      pending_freq(0),
      pending_bw(0),
      pending_sf(0),
      pending_cr(0),
      _logging(false) {
    // These values stand until begin() loads the stored ones.
    _prefs.setDefaults();
    for (auto &n : neighbours) n = NeighbourInfo();
    std::memset(reply_data, 0, sizeof(reply_data));
    std::memset(reply_path, 0, sizeof(reply_path));
    std::memset(matching_peer_indexes, 0, sizeof(matching_peer_indexes));
    std::memset(load_stack, 0, sizeof(load_stack));
    std::memset(&default_scope, 0, sizeof(default_scope));
    _log_time[0] = 0;
}

// ---------------------------------------------------------------------------------------
// Forwarding policy

mesh::DispatcherAction MyMesh::onRecvPacket(mesh::Packet *packet) {
    // The region has to be settled before the base class handles the packet, because the
    // forwarding decision and the scope of a reply depend on it.
    switch (packet->getRouteType()) {
        case mesh::ROUTE_SCOPED_FLOOD:
            // Without a match this is null, and allowPacketForward then refuses the flood.
            recv_pkt_region = region_map.findMatch(packet, REGION_DENY_FLOOD);
            break;
        // An unscoped flood belongs to the wildcard region, so a deny flag there stops the
        // relaying of unscoped floods.
        case mesh::ROUTE_FLOOD: {
            RegionEntry &wild = region_map.getWildcard();
            recv_pkt_region = (wild.flags & REGION_DENY_FLOOD) ? nullptr : &wild;
            break;
        }
        default:
            // Cleared so that the region of an earlier packet cannot decide the scope of a reply
            // to this one.
            recv_pkt_region = nullptr;
    }
    return mesh::Mesh::onRecvPacket(packet);
}

// disable_fwd stops direct packets as well as floods. With forwarding on, a direct packet passes
// at once, while a flood must pass the hop limit, the region and the loop check in turn.
bool MyMesh::allowPacketForward(const mesh::Packet *packet) {
    if (_prefs.disable_fwd) return false;
    if (!packet->isRouteFlood()) return true;
    if (mesh::isFloodHopLimitExceeded(packet, _prefs.flood_max, _prefs.flood_max_unscoped,
                                      _prefs.flood_max_advert)) {
        return false;
    }
    if (recv_pkt_region == nullptr) return false;
    // 0 turns the check off, 1 and 2 choose the minimal and moderate tables, and other values
    // choose the strict one.
    if (_prefs.loop_detect != 0) {
        const uint8_t *table = _prefs.loop_detect == 1   ? max_loop_minimal
                               : _prefs.loop_detect == 2 ? max_loop_moderate
                                                         : max_loop_strict;
        if (isLooped(packet, table)) return false;
    }
    return true;
}

// Counts the path entries equal to the start of this node's public key. With 2-byte hashes and 3
// hops it compares at offsets 0, 2 and 4; under the moderate table one match is enough, under the
// minimal table it takes two.
bool MyMesh::isLooped(const mesh::Packet *packet, const uint8_t max_counters[]) const {
    uint8_t size = packet->getPathHashSize();
    uint8_t count = packet->getPathHashCount();
    // A larger size would read past the four table entries, and a longer path would read past the
    // path buffer. Such packets are reported as not looped.
    if (size > 3 || int(size) * count > mesh::MAX_PATH_BYTES) return false;
    int seen = 0;
    for (int i = 0; i < count; i++) {
        if (std::memcmp(&packet->path[i * size], self_id.pub_key, size) == 0) seen++;
    }
    return seen >= max_counters[size];
}

// Picks a random wait in proportion to the airtime, so that repeaters which heard the same frame
// are less likely to answer over each other. An airtime of 100 ms and a factor of 0.5 give d = 50
// and an upper bound of 251. The + 1 keeps the range from being empty when d is 0.
static uint32_t relayWait(mesh::Radio &radio, mesh::RNG &rng, const mesh::Packet *packet,
                          float factor) {
    // The 2 extra bytes are the header and the path length.
    uint32_t t = radio.getEstAirtimeFor(packet->getPathByteLen() + packet->payload_len + 2);
    uint32_t d = uint32_t(float(t) * factor);
    return rng.nextInt(0, 5 * d + 1);
}

uint32_t MyMesh::getRetransmitDelay(const mesh::Packet *packet) {
    return relayWait(*_radio, *_rng, packet, _prefs.tx_delay_factor);
}

uint32_t MyMesh::getDirectRetransmitDelay(const mesh::Packet *packet) {
    return relayWait(*_radio, *_rng, packet, _prefs.direct_tx_delay_factor);
}

// Weak receptions wait longer, which lets a better placed node go first. With a base of 10, an
// airtime of 100 ms and a score of 0.35, the power is 10^0.5 = 3.16 and the delay 216 ms. At a
// score of 0.85 it is 0, and above that a base over 1 gives a negative result.
int MyMesh::calcRxDelay(float score, uint32_t air_time) const {
    if (_prefs.rx_delay_base <= 0.0f) return 0;
    float p = powf(_prefs.rx_delay_base, 0.85f - score);
    return int(double(air_time) * (double(p) - 1.0));
}

bool MyMesh::hasPendingWork() const {
    return _mgr->getOutboundTotal() > 0;
}

// A null key means an unscoped flood. Otherwise the transport code is worked out from the packet
// itself, so its contents must be final before this call.
void MyMesh::sendFloodScoped(const TransportKey &scope, mesh::Packet *packet, uint32_t delay_millis,
                             uint8_t path_hash_size) {
    if (scope.isNull()) {
        sendFlood(packet, delay_millis, path_hash_size);
        return;
    }
    uint16_t codes[2] = {scope.calcTransportCode(packet), 0};
    sendFlood(packet, codes, delay_millis, path_hash_size);
}

// ---------------------------------------------------------------------------------------
// Neighbours and adverts

void MyMesh::onAdvertRecv(mesh::Packet *packet, const mesh::Identity &id, uint32_t timestamp,
                          const uint8_t *app_data, size_t app_data_len) {
    // A path with hops in it means that another node relayed the advert, so its SNR would say
    // nothing about the link to the sender.
    if (packet->getPathHashCount() != 0) return;
    // Transport codes that are present but both 0 mark a shared advert, which must not enter the
    // sender as a neighbour.
    bool is_share = packet->hasTransportCodes() && packet->transport_codes[0] == 0 &&
                    packet->transport_codes[1] == 0;
    if (is_share) return;
    AdvertDataParser parser(app_data, uint8_t(app_data_len));
    if (!parser.isValid() || parser.getType() != NODE_TYPE_REPEATER) return;
    putNeighbour(id, timestamp, packet->getSNR());
}

// One pass finds either the entry for this identity or the one heard longest ago, which is then
// overwritten. Free slots have a heard_timestamp of 0, so they are used up before a real neighbour
// is displaced.
void MyMesh::putNeighbour(const mesh::Identity &id, uint32_t timestamp, float snr) {
    NeighbourInfo *slot = nullptr;
    for (auto &n : neighbours) {
        if (n.id.matches(id)) {
            slot = &n;
            break;
        }
        if (slot == nullptr || n.heard_timestamp < slot->heard_timestamp) slot = &n;
    }
    slot->id = id;
    slot->advert_timestamp = timestamp;
    // This is the node's own clock, while advert_timestamp may come from the sender's. Ages and
    // the choice of the oldest entry rest on this one.
    slot->heard_timestamp = _rtc->getCurrentTime();
    // Stored in quarter decibels: 6.25 dB becomes 25 and -7.5 dB becomes -30. One signed byte thus
    // spans about -32 to +31.75 dB.
    slot->snr = int8_t(snr * 4);
}

mesh::Packet *MyMesh::createSelfAdvert() {
    uint8_t app_data[MAX_ADVERT_DATA_SIZE];
    uint8_t len = _cli.buildAdvertData(NODE_TYPE_REPEATER, app_data);
    return createAdvert(self_id, app_data, len);
}

// A flood goes out in the default scope, whereas the other form reaches direct neighbours and is
// not scoped. If no packet can be made, the advert is dropped silently.
void MyMesh::sendSelfAdvertisement(int delay_millis, bool flood) {
    mesh::Packet *advert = createSelfAdvert();
    if (advert == nullptr) return;
    if (flood) {
        // The argument is the hash size in bytes, so mode 0 stands for 1-byte hashes.
        sendFloodScoped(default_scope, advert, uint32_t(delay_millis), _prefs.path_hash_mode + 1);
    } else {
        sendZeroHop(advert, uint32_t(delay_millis));
    }
}

// The setting counts steps of two minutes: 30 gives 3,600,000 ms, or one hour. A setting of 0
// stores 0, which loop() takes as off.
void MyMesh::updateAdvertTimer() {
    next_local_advert =
        _prefs.advert_interval ? futureMillis(int32_t(_prefs.advert_interval) * 120000) : 0;
}

// This setting counts hours: 24 gives 86,400,000 ms. As above, 0 turns the timer off.
void MyMesh::updateFloodAdvertTimer() {
    next_flood_advert = _prefs.flood_advert_interval
                            ? futureMillis(int32_t(_prefs.flood_advert_interval) * 3600000)
                            : 0;
}

// Lists neighbours with the latest heard first, one per line as key prefix, age in seconds and SNR
// in quarter decibels. A line ending in ":90:25" was heard 90 seconds ago at 6.25 dB. The caller
// must supply at least 160 bytes.
void MyMesh::formatNeighborsReply(char *reply) {
    const NeighbourInfo *sorted[MAX_NEIGHBOURS];
    int n = 0;
    for (const auto &nb : neighbours) {
        // Pointers are sorted instead of the table itself, so the slots stay where they are.
        if (nb.heard_timestamp != 0) sorted[n++] = &nb;
    }
    std::sort(sorted, sorted + n, [](const NeighbourInfo *a, const NeighbourInfo *b) {
        return a->heard_timestamp > b->heard_timestamp;
    });
    if (n == 0) {
        std::strcpy(reply, "-none-");
        return;
    }
    uint32_t now = _rtc->getCurrentTime();
    char *dp = reply;
    for (int i = 0; i < n && dp - reply < NEIGHBORS_TEXT_LIMIT; i++) {
        if (i > 0) *dp++ = '\n';
        char hex[9];
        mesh::Utils::toHex(hex, sorted[i]->id.pub_key, 4);
        dp += std::snprintf(dp, 160 - (dp - reply), "%s:%d:%d", hex,
                            int(now - sorted[i]->heard_timestamp), int(sorted[i]->snr));
    }
    *dp = 0;
}

// Clears the entries whose key starts with the given bytes, so a short prefix may remove several.
// A key_len of 0 clears the whole table; the caller must keep it within the length of a public
// key.
void MyMesh::removeNeighbor(const uint8_t *pubkey, int key_len) {
    for (auto &n : neighbours) {
        if (key_len == 0 || std::memcmp(n.id.pub_key, pubkey, size_t(key_len)) == 0) {
            n = NeighbourInfo();
        }
    }
}

// ---------------------------------------------------------------------------------------
// Logins and anonymous queries

void MyMesh::onAnonDataRecv(mesh::Packet *packet, const uint8_t *secret,
                            const mesh::Identity &sender, uint8_t *data, size_t len) {
    // Four bytes of timestamp and one of kind are the least that can be read below.
    if (packet->getPayloadType() != mesh::PAYLOAD_ANON_REQUEST || len < 5) return;
    uint32_t timestamp = readLE32(data);
    // Ends the password as a C string, so the buffer must have a writable byte beyond len.
    data[len] = 0;
    // Forgets the path supplied by an earlier query; 0xFF means none.
    reply_path_len = 0xFF;

    uint8_t kind = data[4];
    uint8_t reply_len = 0;
    // The same byte is either a query kind or the first character of a password. A 0 is an empty
    // password and 32 upwards a character, so both mean a login. Kinds 1 to 3 are queries and are
    // taken from direct packets alone; the values from 4 to 31 get no answer.
    if (kind == 0 || kind >= 32) {
        reply_len = handleLoginReq(sender, secret, timestamp, data + 4, packet->isRouteFlood());
    } else if (kind >= 1 && kind <= 3 && packet->isRouteDirect() && len >= 6) {
        if (kind == 1) reply_len = handleAnonRegionsReq(sender, timestamp, data + 5);
        if (kind == 2) reply_len = handleAnonOwnerReq(sender, timestamp, data + 5);
        if (kind == 3) reply_len = handleAnonClockReq(sender, timestamp, data + 5);
    }
    if (reply_len == 0) return;

    // Looked up after the handler has run, because a login may have just added the client or
    // dropped its route.
    ClientInfo *client = acl.getClient(sender.pub_key, mesh::PUB_KEY_BYTES);
    bool has_route = client != nullptr && client->out_path_len != ClientInfo::OUT_PATH_UNKNOWN;
    mesh::ReplyRoute route =
        mesh::chooseReplyRoute(packet->isRouteFlood(), reply_path_len != 0xFF, has_route);
    uint8_t hash_size = packet->getPathHashSize();
    // The reply travels with the path that the request took, which gives the sender a route to
    // this node.
    if (route == mesh::REPLY_ROUTE_PATH_RETURN) {
        mesh::Packet *reply =
            createPathReturn(sender, secret, packet->path, uint8_t(packet->path_len),
                             mesh::PAYLOAD_RESPONSE, reply_data, reply_len);
        if (reply) sendFloodReply(reply, REPLY_DELAY_MS, hash_size);
        return;
    }
    mesh::Packet *reply =
        createDatagram(mesh::PAYLOAD_RESPONSE, sender, secret, reply_data, reply_len);
    if (reply == nullptr) return;
    // The path came inside the query, so an unknown sender can be answered without a flood.
    if (route == mesh::REPLY_ROUTE_DIRECT_SUPPLIED) {
        sendDirect(reply, reply_path, reply_path_len, REPLY_DELAY_MS);
    } else if (route == mesh::REPLY_ROUTE_DIRECT_OUT_PATH && client != nullptr) {
        sendDirect(reply, client->out_path, client->out_path_len, REPLY_DELAY_MS);
    } else {
        sendFloodReply(reply, REPLY_DELAY_MS, hash_size);
    }
}

// Writes a 13-byte reply on success and returns 0, meaning silence, on a wrong password or an old
// timestamp.
uint8_t MyMesh::handleLoginReq(const mesh::Identity &sender, const uint8_t *secret,
                               uint32_t sender_timestamp, const uint8_t *data, bool is_flood) {
    const char *password = reinterpret_cast<const char *>(data);
    ClientInfo *client = nullptr;
    // An empty password first looks for an existing entry, whose role then stays as it is. The
    // password comparison runs when no entry was found.
    if (password[0] == 0) client = acl.getClient(sender.pub_key, mesh::PUB_KEY_BYTES);
    if (client == nullptr) {
        uint8_t role;
        // An empty administrator password would let anyone in as administrator.
        if (password[0] != 0 && std::strcmp(password, _prefs.password) == 0) {
            role = PERM_ACL_ADMIN;
        } else if (std::strcmp(password, _prefs.guest_password) == 0) {
            role = PERM_ACL_GUEST;
        } else {
            return 0;
        }
        client = acl.putClient(sender, 0);
        if (client->last_timestamp >= sender_timestamp) return 0;  // replayed or stale
        client->last_timestamp = sender_timestamp;
        client->last_activity = _rtc->getCurrentTime();
        // Replaces the role bits and keeps the other permission bits of an existing entry.
        client->permissions = uint8_t((client->permissions & ~PERM_ACL_ROLE_MASK) | role);
        std::memcpy(client->shared_secret, secret, mesh::SECRET_BYTES);
        // A guest login does not schedule a save of the access list.
        if (role != PERM_ACL_GUEST) markContactsDirty();
    }
    // A login that came by flood suggests that the sender has no working route, so the stored one
    // is dropped. Replies through sendToClient are flooded until onPeerPathRecv stores a new one.
    if (is_flood) client->out_path_len = ClientInfo::OUT_PATH_UNKNOWN;

    writeLE32(reply_data, _rtc->getCurrentTimeUnique());
    reply_data[4] = 0;
    reply_data[5] = 0;
    reply_data[6] = client->isAdmin() ? 1 : 0;
    reply_data[7] = client->permissions;
    // Random bytes make the payload differ between replies that are otherwise alike.
    _rng->random(&reply_data[8], 4);
    reply_data[12] = 2;
    return 13;
}

// Shared gate of the anonymous queries, which draw on one rate limit. The data starts with a path
// length followed by the reply path. On success both are kept for onAnonDataRecv, which sends the
// answer along them.
bool MyMesh::acceptAnonQuery(const uint8_t *data) {
    if (!anon_limiter.allow(_rtc->getCurrentTime())) return false;
    reply_path_len = data[0];
    if (!mesh::Packet::isValidPathLen(reply_path_len)) {
        // Restores the "none" mark, so that a rejected length is not taken for a supplied path.
        reply_path_len = 0xFF;
        return false;
    }
    mesh::Packet::writePath(reply_path, &data[1], reply_path_len);
    return true;
}

uint8_t MyMesh::handleAnonRegionsReq(const mesh::Identity &, uint32_t sender_timestamp,
                                     const uint8_t *data) {
    if (!acceptAnonQuery(data)) return 0;
    // The echoed timestamp lets the sender match the answer to its query; the node's own clock
    // follows at offset 4.
    writeLE32(reply_data, sender_timestamp);
    writeLE32(reply_data + 4, _rtc->getCurrentTime());
    char names[173];
    int n = region_map.exportNamesTo(names, 172, REGION_DENY_FLOOD, false);
    // Limits the names to the space behind the 8 header bytes; a negative count is treated as none
    // below.
    n = std::min(n, REPLY_DATA_BYTES - 8);
    std::memcpy(reply_data + 8, names, size_t(std::max(n, 0)));
    return uint8_t(8 + std::max(n, 0));
}

uint8_t MyMesh::handleAnonOwnerReq(const mesh::Identity &, uint32_t sender_timestamp,
                                   const uint8_t *data) {
    if (!acceptAnonQuery(data)) return 0;
    writeLE32(reply_data, sender_timestamp);
    writeLE32(reply_data + 4, _rtc->getCurrentTime());
    // The extra byte is for the terminator, which is written to reply_data but not sent.
    int n = std::snprintf(reinterpret_cast<char *>(reply_data + 8), REPLY_DATA_BYTES - 8 + 1,
                          "%s\n%s", _prefs.node_name, _prefs.owner_info);
    // snprintf returns the length that it wanted to write, which may exceed what fitted, so the
    // result is cut back before it is used as a size.
    n = std::min(std::max(n, 0), REPLY_DATA_BYTES - 8);
    return uint8_t(8 + n);
}

uint8_t MyMesh::handleAnonClockReq(const mesh::Identity &, uint32_t sender_timestamp,
                                   const uint8_t *data) {
    if (!acceptAnonQuery(data)) return 0;
    writeLE32(reply_data, sender_timestamp);
    writeLE32(reply_data + 4, _rtc->getCurrentTime());
    // The top bit tells the sender that this node does not forward.
    reply_data[8] = _prefs.disable_fwd ? 0x80 : 0;
    return 9;
}

// Floods a reply in the scope of the request where that can be reproduced. It reads
// recv_pkt_region, so it has to be called while the request is still being handled.
void MyMesh::sendFloodReply(mesh::Packet *packet, uint32_t delay_millis, uint8_t path_hash_size) {
    bool unscoped_flood = recv_pkt_region != nullptr && recv_pkt_region->isWildcard();
    TransportKey request_key;
    // request_key is filled only if this succeeds, and it is used only in the case that requires
    // scope_known.
    bool scope_known = recv_pkt_region != nullptr && !recv_pkt_region->isWildcard() &&
                       region_map.getTransportKeysFor(*recv_pkt_region, &request_key, 1) > 0;
    switch (mesh::chooseReplyScope(scope_known, unscoped_flood, !default_scope.isNull())) {
        case mesh::REPLY_SCOPE_REQUEST:
            sendFloodScoped(request_key, packet, delay_millis, path_hash_size);
            break;
        case mesh::REPLY_SCOPE_DEFAULT:
            sendFloodScoped(default_scope, packet, delay_millis, path_hash_size);
            break;
        default:
            sendFlood(packet, delay_millis, path_hash_size);
    }
}

// Several clients can share a short hash, so the matches are collected as indexes into the access
// list. The peer numbers passed to the later callbacks are positions in this array and hold until
// the next search.
int MyMesh::searchPeersByHash(const uint8_t *hash) {
    int n = 0;
    for (int i = 0; i < acl.getNumClients() && n < ClientACL::MAX_CLIENTS; i++) {
        if (acl.getClientByIdx(i)->id.isHashMatch(hash)) matching_peer_indexes[n++] = i;
    }
    return n;
}

// Translates a position from searchPeersByHash back to a client. An index out of range leaves
// dest_secret untouched.
void MyMesh::getPeerSharedSecret(uint8_t *dest_secret, int peer_idx) {
    if (peer_idx < 0 || peer_idx >= ClientACL::MAX_CLIENTS) return;
    int i = matching_peer_indexes[peer_idx];
    // Checked against the present list, which may have changed since the search.
    if (i >= 0 && i < acl.getNumClients()) {
        std::memcpy(dest_secret, acl.getClientByIdx(i)->shared_secret, mesh::SECRET_BYTES);
    }
}

void MyMesh::markContactsDirty() {
    dirty_contacts_expiry = futureMillis(CONTACTS_SAVE_DELAY_MS);
}

// ---------------------------------------------------------------------------------------
// Requests and replies

void MyMesh::sendToClient(ClientInfo *client, mesh::Packet *packet, uint32_t delay_millis,
                          uint8_t path_hash_size) {
    // Uses the stored route when there is one and otherwise floods in the scope of the request.
    if (client->out_path_len != ClientInfo::OUT_PATH_UNKNOWN) {
        sendDirect(packet, client->out_path, client->out_path_len, delay_millis);
    } else {
        sendFloodReply(packet, delay_millis, path_hash_size);
    }
}

// Handles what a known client sends: requests for data and, from administrators, text. sender_idx
// is a position in the last hash search. Both kinds use last_timestamp against replays, but a
// request must be newer, while a text may repeat it as a retry.
void MyMesh::onPeerDataRecv(mesh::Packet *packet, uint8_t type, int sender_idx,
                            const uint8_t *secret, uint8_t *data, size_t len) {
    if (sender_idx < 0 || sender_idx >= ClientACL::MAX_CLIENTS) return;
    int i = matching_peer_indexes[sender_idx];
    if (i < 0 || i >= acl.getNumClients() || len < 4) return;
    ClientInfo *client = acl.getClientByIdx(i);
    uint8_t hash_size = packet->getPathHashSize();

    if (type == mesh::PAYLOAD_REQUEST) {
        if (len < 5) return;
        uint32_t timestamp = readLE32(data);
        if (client->last_timestamp >= timestamp) return;
        int n = handleRequest(client, timestamp, data + 4, len - 4);
        // An unanswered request leaves the timestamp alone, so it does not use up its number.
        if (n == 0) return;
        client->last_timestamp = timestamp;
        client->last_activity = _rtc->getCurrentTime();
        // The request found its way by flood, so the answer carries that path back for the client
        // to use from then on.
        if (packet->isRouteFlood()) {
            mesh::Packet *reply =
                createPathReturn(client->id, secret, packet->path, uint8_t(packet->path_len),
                                 mesh::PAYLOAD_RESPONSE, reply_data, size_t(n));
            if (reply) sendFloodReply(reply, REPLY_DELAY_MS, hash_size);
        } else {
            mesh::Packet *reply =
                createDatagram(mesh::PAYLOAD_RESPONSE, client->id, secret, reply_data, size_t(n));
            if (reply) sendToClient(client, reply, REPLY_DELAY_MS, hash_size);
        }
        return;
    }

    // Five bytes of timestamp and type precede the text, so a length of 5 would be an empty
    // message.
    if (type != mesh::PAYLOAD_TEXT || len <= 5 || !client->isAdmin()) return;
    uint32_t timestamp = readLE32(data);
    // The text type sits in the upper six bits; the lower two are ignored here.
    uint8_t text_type = data[4] >> 2;
    if (text_type != TEXT_PLAIN && text_type != TEXT_COMMAND) return;
    if (timestamp < client->last_timestamp) return;
    // The same timestamp again means that the client repeats a message, perhaps because the answer
    // was lost.
    bool is_retry = timestamp == client->last_timestamp;
    client->last_timestamp = timestamp;
    client->last_activity = _rtc->getCurrentTime();
    // Needs one writable byte beyond len; the text is read as a C string from here on.
    data[len] = 0;
    char *text = reinterpret_cast<char *>(&data[5]);

    if (text_type == TEXT_PLAIN) {
        uint8_t ack[4];
        // The acknowledgement is the first 4 bytes of a hash over the header, the text and the
        // client's key, which the sender can compute too. Retries are acknowledged again, since
        // the first one may not have arrived.
        mesh::Utils::sha256(ack, 4, data, int(5 + std::strlen(text)), client->id.pub_key,
                            mesh::PUB_KEY_BYTES);
        mesh::Packet *ack_pkt = createAck(readLE32(ack));
        if (ack_pkt) sendToClient(client, ack_pkt, ACK_DELAY_MS, hash_size);
    }

    char reply[161];
    reply[0] = 0;
    // A command must not run twice, so a retry leaves the reply empty and ends just below.
    if (!is_retry) handleCommand(timestamp, text, reply);
    size_t reply_len = std::strlen(reply);
    if (reply_len == 0) return;

    uint32_t t = _rtc->getCurrentTimeUnique();
    // Keeps the reply from bearing the same timestamp as the command.
    if (t == timestamp) t++;
    uint8_t plain[5 + sizeof(reply)];
    writeLE32(plain, t);
    plain[4] = TEXT_COMMAND << 2;
    std::memcpy(plain + 5, reply, reply_len);
    mesh::Packet *out =
        createDatagram(mesh::PAYLOAD_TEXT, client->id, secret, plain, 5 + reply_len);
    if (out) sendToClient(client, out, TEXT_REPLY_DELAY_MS, hash_size);
}

// Builds the answer in reply_data behind the echoed timestamp and returns the total length. An
// unknown or refused request returns 0, and nothing is sent.
int MyMesh::handleRequest(ClientInfo *sender, uint32_t sender_timestamp, const uint8_t *payload,
                          size_t payload_len) {
    // Parameters a short request leaves out read as 0.
    uint8_t params[16] = {0};
    std::memcpy(params, payload, std::min(payload_len, sizeof(params)));
    writeLE32(reply_data, sender_timestamp);

    switch (params[0]) {
        case REQ_STATUS: {
            RepeaterStats stats;
            // The structure is sent as raw bytes, so padding must not carry leftovers from the
            // stack.
            std::memset(&stats, 0, sizeof(stats));
            stats.batt_milli_volts = _board->getBattMilliVolts();
            stats.curr_tx_queue_len = uint16_t(_mgr->getOutboundTotal());
            stats.noise_floor = int16_t(_radio->getNoiseFloor());
            stats.last_rssi = int16_t(_radio->getLastRSSI());
            stats.n_packets_recv = _radio_ctl->getPacketsRecv();
            stats.n_packets_sent = _radio_ctl->getPacketsSent();
            stats.total_air_time_secs = uint32_t(getTotalAirTime() / 1000);
            stats.total_up_time_secs = uint32_t(uptime_millis / 1000);
            stats.n_sent_flood = getNumSentFlood();
            stats.n_sent_direct = getNumSentDirect();
            stats.n_recv_flood = getNumRecvFlood();
            stats.n_recv_direct = getNumRecvDirect();
            stats.err_events = getErrFlags();
            // Quarter decibels, as in the neighbour table.
            stats.last_snr = int16_t(_radio->getLastSNR() * 4);
            stats.n_direct_dups = uint16_t(_seen->getNumDirectDups());
            stats.n_flood_dups = uint16_t(_seen->getNumFloodDups());
            stats.total_rx_air_time_secs = uint32_t(getReceiveAirTime() / 1000);
            stats.n_recv_errors = _radio_ctl->getPacketsRecvErrors();
            std::memcpy(reply_data + 4, &stats, sizeof(stats));
            return 4 + int(sizeof(stats));
        }
        case REQ_TELEMETRY: {
            // The parameter names what to leave out, hence the inversion. When it is missing it
            // reads as 0 and the mask becomes 0xFF, which asks for everything.
            uint8_t mask = uint8_t(~params[1]);
            telemetry.reset();
            telemetry.addVoltage(1, float(_board->getBattMilliVolts()) / 1000.0f);
            // A guest gets an empty sensor mask; the battery voltage and the board temperature are
            // added regardless.
            if ((sender->permissions & PERM_ACL_ROLE_MASK) == PERM_ACL_GUEST) mask = 0;
            _sensors->querySensors(mask, telemetry);
            float temp = _board->getMCUTemperature();
            // NaN stands for no reading and is not sent.
            if (!std::isnan(temp)) telemetry.addTemperature(1, temp);
            size_t n = std::min<size_t>(telemetry.getSize(), REPLY_DATA_BYTES - 4);
            std::memcpy(reply_data + 4, telemetry.getBuffer(), n);
            return 4 + int(n);
        }
        case REQ_ACCESS_LIST: {
            if (!sender->isAdmin() || params[1] != 0 || params[2] != 0) return 0;
            int ofs = 4;
            // An entry is 6 bytes of key and 1 of permissions. Starting at 4, 25 entries end at
            // 179, and a further one would pass the limit of 180.
            for (int i = 0; i < acl.getNumClients() && ofs + 7 <= ACCESS_LIST_LIMIT; i++) {
                ClientInfo *c = acl.getClientByIdx(i);
                if (c->permissions == 0) continue;
                std::memcpy(reply_data + ofs, c->id.pub_key, 6);
                reply_data[ofs + 6] = c->permissions;
                ofs += 7;
            }
            return ofs;
        }
        case REQ_NEIGHBOURS: {
            if (params[1] != 0) return 0;
            uint8_t count = params[2];
            // Low byte first: 0x2C followed by 0x01 gives 300.
            uint16_t offset = uint16_t(params[3] | (params[4] << 8));
            uint8_t order_by = params[5];
            // A public key has 32 bytes, so a longer prefix would read beyond it.
            uint8_t prefix_len = std::min<uint8_t>(params[6], 32);

            const NeighbourInfo *sorted[MAX_NEIGHBOURS];
            int total = 0;
            for (const auto &nb : neighbours) {
                if (nb.heard_timestamp != 0) sorted[total++] = &nb;
            }
            auto by = [order_by](const NeighbourInfo *a, const NeighbourInfo *b) {
                switch (order_by) {
                    case 0:
                        return a->heard_timestamp > b->heard_timestamp;
                    case 1:
                        return a->heard_timestamp < b->heard_timestamp;
                    case 2:
                        return a->snr > b->snr;
                    case 3:
                        return a->snr < b->snr;
                    default:
                        return false;
                }
            };
            // An unknown order leaves the entries as they stand in the table.
            if (order_by <= 3) std::sort(sorted, sorted + total, by);

            uint32_t now = _rtc->getCurrentTime();
            int written = 0, bytes = 0;
            uint8_t *dp = reply_data + 8;
            for (int k = 0; k < count && offset + k < total; k++) {
                // Entries are sent whole or not at all: prefix, 4 bytes of age and 1 of SNR.
                if (bytes + prefix_len + 5 > NEIGHBOURS_REPLY_LIMIT) break;
                const NeighbourInfo *nb = sorted[offset + k];
                std::memcpy(dp, nb->id.pub_key, prefix_len);
                writeLE32(dp + prefix_len, now - nb->heard_timestamp);
                dp[prefix_len + 4] = uint8_t(nb->snr);
                dp += prefix_len + 5;
                bytes += prefix_len + 5;
                written++;
            }
            // With the total and the number written, the client can ask for the next page by
            // raising its offset by the latter.
            writeLE16(reply_data + 4, uint16_t(total));
            writeLE16(reply_data + 6, uint16_t(written));
            return 8 + bytes;
        }
        case REQ_OWNER_INFO: {
            int n =
                std::snprintf(reinterpret_cast<char *>(reply_data + 4), REPLY_DATA_BYTES - 4 + 1,
                              "%s\n%s\n%s", getFirmwareVer(), _prefs.node_name, _prefs.owner_info);
            // As in handleAnonOwnerReq, the wanted length is cut to what was stored.
            return 4 + std::min(std::max(n, 0), REPLY_DATA_BYTES - 4);
        }
        default:
            return 0;
    }
}

// Stores the route on which sendToClient reaches this client from now on, replacing the earlier
// one. A bad index or path length changes nothing.
bool MyMesh::onPeerPathRecv(mesh::Packet *, int sender_idx, const uint8_t *, uint8_t *path,
                            uint8_t path_len, uint8_t, uint8_t *, uint8_t) {
    if (sender_idx < 0 || sender_idx >= ClientACL::MAX_CLIENTS) return false;
    int i = matching_peer_indexes[sender_idx];
    if (i < 0 || i >= acl.getNumClients()) return false;
    if (!mesh::Packet::isValidPathLen(path_len)) return false;
    ClientInfo *client = acl.getClientByIdx(i);
    client->out_path_len = mesh::Packet::copyPath(client->out_path, path, path_len);
    client->last_activity = _rtc->getCurrentTime();
    return false;
}

// ---------------------------------------------------------------------------------------
// Discovery

void MyMesh::sendNodeDiscoverReq() {
    uint8_t req[10];
    uint32_t tag;
    _rng->random(reinterpret_cast<uint8_t *>(&tag), 4);
    // A new request replaces the one before it, so late answers to the old tag are ignored.
    pending_discover_tag = tag;
    pending_discover_until = futureMillis(DISCOVER_WINDOW_MS);
    req[0] = CTL_DISCOVER_REQ;
    req[1] = DISCOVER_FILTER_REPEATERS;
    writeLE32(req + 2, tag);
    // A since value of 0 excludes nobody, because no modification time is below it.
    writeLE32(req + 6, 0);
    mesh::Packet *pkt = createControlData(req, sizeof(req));
    if (pkt) sendZeroHop(pkt);
}

// Answers discovery requests from other nodes and gathers the responses to this node's own.
void MyMesh::onControlDataRecv(mesh::Packet *packet) {
    if (packet->payload_len < 1) return;
    uint8_t kind = packet->payload[0] & 0xF0;
    if (kind == CTL_DISCOVER_REQ) {
        // Kind, filter and a 4-byte tag are required. A node that does not forward stays silent.
        if (packet->payload_len < 6 || _prefs.disable_fwd) return;
        if (!discover_limiter.allow(_rtc->getCurrentTime())) return;
        uint8_t filter = packet->payload[1];
        uint32_t tag = readLE32(&packet->payload[2]);
        // Optional field: a request of 6 to 9 bytes counts as asking from time 0.
        uint32_t since = packet->payload_len >= 10 ? readLE32(&packet->payload[6]) : 0;
        if (!(filter & DISCOVER_FILTER_REPEATERS) || _prefs.discovery_mod_timestamp < since) return;
        bool prefix_only = packet->payload[0] & DISCOVER_PREFIX_ONLY;
        uint8_t resp[6 + mesh::PUB_KEY_BYTES];
        resp[0] = CTL_DISCOVER_RESP | NODE_TYPE_REPEATER;
        // Reports how well the request was heard here, a direction of the link that the requester
        // cannot measure itself.
        resp[1] = uint8_t(packet->_snr);
        writeLE32(resp + 2, tag);
        size_t key_len = prefix_only ? 8 : mesh::PUB_KEY_BYTES;
        std::memcpy(resp + 6, self_id.pub_key, key_len);
        mesh::Packet *out = createControlData(resp, 6 + key_len);
        // Many repeaters may hear the same request, so the random wait is stretched fourfold to
        // spread their answers.
        if (out) sendZeroHop(out, getRetransmitDelay(out) * 4);
    } else if (kind == CTL_DISCOVER_RESP) {
        if (packet->payload_len < 6) return;
        // 38 bytes are the 6 ahead of the key plus a full key of 32. A response with just a key
        // prefix is too short to make a neighbour entry.
        if ((packet->payload[0] & 0x0F) != NODE_TYPE_REPEATER || packet->payload_len < 38) return;
        // Outside the window the tag is cleared, so later responses are dropped as well.
        if (pending_discover_tag == 0 || millisHasNowPassed(pending_discover_until)) {
            pending_discover_tag = 0;
            return;
        }
        if (readLE32(&packet->payload[2]) != pending_discover_tag) return;
        mesh::Identity id(&packet->payload[6]);
        if (id.matches(self_id)) return;
        // The response holds no time of its own, so the local clock serves as the advert time too.
        putNeighbour(id, _rtc->getCurrentTime(), packet->getSNR());
    }
}

// ---------------------------------------------------------------------------------------
// Life cycle and commands

void MyMesh::begin(PortduinoMeshFS *fs) {
    // The order matters: preferences are loaded before the radio, the board and the advert timers
    // are set from them, and regions before the default scope is looked up. fs must not be null,
    // since it is dereferenced here.
    mesh::Mesh::begin();
    _fs = fs;
    _cli.loadPrefs(*fs);
    acl.load(fs, self_id);
    region_map.load(*fs);
    // With no default region or no key for it, the scope stays null and own adverts are flooded
    // unscoped.
    if (RegionEntry *def = region_map.getDefaultRegion()) {
        TransportKey key;
        if (region_map.getTransportKeysFor(*def, &key, 1) > 0) default_scope = key;
    }
    _radio_ctl->setParams(_prefs.freq, _prefs.bw, _prefs.sf, _prefs.cr);
    _radio_ctl->setTxPower(_prefs.tx_power_dbm);
    _radio_ctl->setRxBoostedGainMode(_prefs.rx_boosted_gain != 0);
    _board->setLoRaFemLnaEnabled(_prefs.radio_fem_rxgain != 0);
    _board->setLoRaFemPaGainEnabled(_prefs.radio_fem_txgain != 0);
    updateAdvertTimer();
    updateFloodAdvertTimer();
    _board->setAdcMultiplier(_prefs.adc_multiplier);
}

void MyMesh::loop() {
    mesh::Mesh::loop();

    // A flood advert reaches the direct neighbours as well, so it restarts the local timer too.
    // The else keeps both from being sent in one pass.
    if (next_flood_advert && millisHasNowPassed(next_flood_advert)) {
        mesh::Packet *advert = createSelfAdvert();
        if (advert) sendFloodScoped(default_scope, advert, 0, _prefs.path_hash_mode + 1);
        updateFloodAdvertTimer();
        updateAdvertTimer();
    } else if (next_local_advert && millisHasNowPassed(next_local_advert)) {
        mesh::Packet *advert = createSelfAdvert();
        if (advert) sendZeroHop(advert, 0);
        updateAdvertTimer();
    }

    // The deadline is cleared first, so the change is made once.
    if (set_radio_at && millisHasNowPassed(set_radio_at)) {
        set_radio_at = 0;
        _radio_ctl->setParams(pending_freq, pending_bw, pending_sf, pending_cr);
    }
    if (revert_radio_at && millisHasNowPassed(revert_radio_at)) {
        revert_radio_at = 0;
        // _prefs was not altered by the temporary settings, so it still holds the ones to return
        // to.
        _radio_ctl->setParams(_prefs.freq, _prefs.bw, _prefs.sf, _prefs.cr);
    }
    if (dirty_contacts_expiry && millisHasNowPassed(dirty_contacts_expiry)) {
        // The command that changed the list was answered long ago: the log is the only place
        // left to say that its change lives in memory only.
        if (!acl.save(_fs)) {
            log_e(
                "ClientACL: cannot save %s; the access list changes since the last save are "
                "lost at a restart",
                ClientACL::FILE_PATH);
        }
        // Cleared after a failed save as well; the next attempt comes with the next change.
        dirty_contacts_expiry = 0;
    }

    uint32_t now = uint32_t(_ms->getMillis());
    // The unsigned difference stays right when the 32-bit clock wraps: from 0xFFFFFFF0 to 0x10 it
    // is 32 ms. The sum is kept apart from the clock so that uptime does not wrap with it.
    uptime_millis += uint32_t(now - last_millis);
    last_millis = now;
}

// Waits two seconds before switching, which leaves time for the reply to go out on the old
// settings. The same two seconds are added to the return, so a timeout of 10 minutes gives the
// full 600,000 ms on the new ones.
void MyMesh::applyTempRadioParams(float freq, float bw, uint8_t sf, uint8_t cr, int timeout_mins) {
    pending_freq = freq;
    pending_bw = bw;
    pending_sf = sf;
    pending_cr = cr;
    set_radio_at = futureMillis(2000);
    revert_radio_at = futureMillis(timeout_mins * 60000 + 2000);
}

// Begins a load into temp_map while region_map stays in use. From here handleCommand passes its
// input to handleRegionLoadLine until a blank line arrives.
void MyMesh::startRegionsLoad() {
    temp_map.resetFrom(region_map);
    std::memset(load_stack, 0, sizeof(load_stack));
    // The wildcard is the parent of the regions at depth 1.
    load_stack[0] = &temp_map.getWildcard();
    region_load_active = true;
}

void MyMesh::handleRegionLoadLine(char *line, char *reply) {
    if (StrHelper::isBlank(line)) {
        // The live map is replaced in one step, so a half-loaded tree is never used for
        // forwarding. Nothing is written to storage here.
        region_map = temp_map;
        region_load_active = false;
        std::sprintf(reply, "OK - loaded %d regions", region_map.getCount());
        return;
    }
    // Leading spaces give the depth. " north F" becomes a child of the wildcard, and "  coast"
    // after it a child of north.
    int depth = 0;
    while (line[depth] == ' ') depth++;
    char *name = line + depth;
    char *end = name;
    while (*end && RegionMap::is_name_char(*end)) end++;
    // Must be worked out before the terminator below overwrites the character after the name.
    bool allow_flood = *end != 0 && std::strchr(end + 1, 'F') != nullptr;
    *end = 0;
    // The parent must already have been entered one level up; otherwise the line is skipped
    // without a reply.
    if (depth < 1 || depth > 7 || name[0] == 0 || load_stack[depth - 1] == nullptr) return;
    RegionEntry *live = region_map.findByName(name);
    // A region that is already live keeps its id and its flags. The F mark counts for new names,
    // which are denied floods without it.
    RegionEntry *entry = temp_map.putRegion(name, load_stack[depth - 1]->id, live ? live->id : 0);
    if (entry == nullptr) return;
    entry->flags = live ? live->flags : (allow_flood ? 0 : REGION_DENY_FLOOD);
    load_stack[depth] = entry;
}

void MyMesh::handleCommand(uint32_t sender_timestamp, char *command, char *reply,
                           size_t reply_size) {
    // Comes before the trimming of spaces, which mean depth in a region line.
    if (region_load_active) {
        handleRegionLoadLine(command, reply);
        return;
    }
    while (*command == ' ') command++;
    // A tag of two characters and a bar is copied to the front of the reply, so the sender can
    // pair the two. "07|ver" runs "ver" and its answer starts with "07|".
    if (std::strlen(command) > 4 && command[2] == '|') {
        std::memcpy(reply, command, 3);
        reply[3] = 0;
        command += 3;
        reply += 3;
        reply_size -= 3;
    }

    if (std::strncmp(command, "setperm ", 8) == 0) {
        char *hex = command + 8;
        char *sp = std::strchr(hex, ' ');
        if (sp == nullptr) {
            std::strcpy(reply, "Err - bad params");
            return;
        }
        *sp = 0;
        size_t hex_len = std::strlen(hex);
        // Two digits make a byte, and an odd count is rounded up: 12 digits give 6 bytes, and so
        // do 11. The cap of 64 keeps the result within the 32 bytes of key.
        int key_len = int(std::min<size_t>(hex_len + 1, 64) / 2);
        uint8_t key[mesh::PUB_KEY_BYTES];
        if (!mesh::Utils::fromHex(key, key_len, hex)) {
            std::strcpy(reply, "Err - bad pubkey");
            return;
        }
        uint8_t perms = uint8_t(std::atoi(sp + 1));
        if (!acl.applyPermissions(self_id, key, key_len, perms)) {
            std::strcpy(reply, "Err - invalid params");
            return;
        }
        markContactsDirty();
        std::strcpy(reply, "OK");
        return;
    }
    if (sender_timestamp == 0 && std::strcmp(command, "get acl") == 0) {
        // The list goes to the console because full keys would soon outgrow the reply, which stays
        // empty.
        if (_console) {
            _console->println("ACL:");
            for (int i = 0; i < acl.getNumClients(); i++) {
                ClientInfo *c = acl.getClientByIdx(i);
                if (c->permissions == 0) continue;
                _console->printf("%02X ", c->permissions);
                char hex[65];
                mesh::Utils::toHex(hex, c->id.pub_key, mesh::PUB_KEY_BYTES);
                _console->print(hex);
                _console->print('\n');
            }
        }
        reply[0] = 0;
        return;
    }
    if (std::strncmp(command, "discover.neighbors", 18) == 0) {
        const char *rest = command + 18;
        while (*rest == ' ') rest++;
        if (*rest != 0) {
            std::strcpy(reply, "Err - discover.neighbors has no options");
            return;
        }
        sendNodeDiscoverReq();
        std::strcpy(reply, "OK - Discover sent");
        return;
    }
    // What is not handled above goes to the shared command handler, with the space left after a
    // tag.
    _cli.handleCommand(sender_timestamp, command, reply, reply_size);
}

bool MyMesh::savePrefs() {
    return _fs != nullptr && _cli.savePrefs(*_fs);
}

bool MyMesh::formatFileSystem() {
    return _fs != nullptr && _fs->format();
}

// Writes the new identity to storage; self_id in memory is not changed here.
bool MyMesh::saveIdentity(const mesh::LocalIdentity &new_id) {
    if (_fs == nullptr) return false;
    IdentityStore store(*_fs, "/identity");
    return store.save("_main", new_id);
}

// The counters in the status reply come from three places, so all three are reset. Uptime is left
// alone.
void MyMesh::clearStats() {
    _radio_ctl->resetStats();
    resetStats();
    _seen->resetStats();
}

bool MyMesh::saveRegions() {
    return _fs != nullptr && region_map.save(*_fs);
}

// No region means unscoped floods from now on. A region without a key leaves the present scope in
// place.
void MyMesh::onDefaultRegionChanged(const RegionEntry *region) {
    if (region == nullptr) {
        std::memset(&default_scope, 0, sizeof(default_scope));
        return;
    }
    TransportKey key;
    if (region_map.getTransportKeysFor(*region, &key, 1) > 0) default_scope = key;
}

// ---------------------------------------------------------------------------------------
// Packet log and statistics

const char *MyMesh::getLogDateTime() {
    // The result points to a member buffer, which the next call overwrites.
    DateTime dt(_rtc->getCurrentTime());
    std::snprintf(_log_time, sizeof(_log_time), "%02d:%02d:%02d - %d/%d/%d U", dt.hour(),
                  dt.minute(), dt.second(), dt.day(), dt.month(), dt.year());
    return _log_time;
}

void MyMesh::logRxRaw(float, float, const uint8_t[], int) {}

// Opens and closes the file for each line, so dumpLogFile and eraseLogFile find no handle left
// open by it. Does nothing while logging is off.
void MyMesh::logLine(const char *event, const mesh::Packet *packet, int len, const char *extra) {
    if (!_logging || _fs == nullptr) return;
    fs::File f = _fs->open(PACKET_LOG_FILE, "a", true);
    if (!f) return;
    f.print(getLogDateTime());
    f.printf(": %s, len=%d (type=%d, route=%s, payload_len=%d)%s", event, len,
             packet->getPayloadType(), packet->isRouteDirect() ? "D" : "F", packet->payload_len,
             extra);
    uint8_t t = packet->getPayloadType();
    // Payloads of these types begin with two hash bytes, the destination and then the source,
    // which are printed in the opposite order. The length check keeps both reads inside the
    // payload.
    bool with_hashes = (t == mesh::PAYLOAD_REQUEST || t == mesh::PAYLOAD_RESPONSE ||
                        t == mesh::PAYLOAD_TEXT || t == mesh::PAYLOAD_PATH_RETURN) &&
                       packet->payload_len >= 2;
    if (std::strcmp(event, "TX FAIL!") == 0) {
        f.print("\n");
    } else if (with_hashes) {
        f.printf(" [%02X -> %02X]\n", packet->payload[1], packet->payload[0]);
    } else {
        f.print("\n");
    }
    f.close();
}

void MyMesh::logRx(mesh::Packet *packet, int len, float score) {
    // Saves the formatting below when logging is off, although logLine checks this again.
    if (!_logging) return;
    char extra[64];
    // The score is written in thousandths, so 0.5 appears as 500.
    std::snprintf(extra, sizeof(extra), " SNR=%d RSSI=%d score=%d", int(_radio->getLastSNR()),
                  int(_radio->getLastRSSI()), int(score * 1000));
    logLine("RX", packet, len, extra);
}

void MyMesh::logTx(mesh::Packet *packet, int len) {
    logLine("TX", packet, len, "");
}

void MyMesh::logTxFail(mesh::Packet *packet, int len) {
    logLine("TX FAIL!", packet, len, "");
}

void MyMesh::eraseLogFile() {
    if (_fs) _fs->remove(PACKET_LOG_FILE);
}

void MyMesh::dumpLogFile() {
    if (_fs == nullptr || _console == nullptr) return;
    fs::File f = _fs->open(PACKET_LOG_FILE, "r");
    if (!f) return;
    while (f.available()) {
        int c = f.read();
        // A read error must end the loop, since available() might go on reporting data.
        if (c < 0) break;
        _console->print(char(c));
    }
    f.close();
}

void MyMesh::formatStatsReply(char *reply) {
    StatsFormatHelper::formatCoreStats(reply, *_board, *_ms, getErrFlags(), *_mgr);
}

void MyMesh::formatRadioStatsReply(char *reply) {
    StatsFormatHelper::formatRadioStats(reply, *_radio, *_radio, getTotalAirTime(),
                                        getReceiveAirTime());
}

// Takes its figures from the radio control and from the base class; clearStats resets both.
void MyMesh::formatPacketStatsReply(char *reply) {
    StatsFormatHelper::formatPacketStats(reply, *_radio_ctl, getNumSentFlood(), getNumSentDirect(),
                                         getNumRecvFlood(), getNumRecvDirect());
}
