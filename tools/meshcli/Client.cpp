#include "Client.h"

#include "clock/Clock.h"

#include <Arduino.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <ostream>

#include "AdvertDataHelpers.h"
#include "CliError.h"
#include "GPIOPin.h"
#include "Packet.h"
#include "RoundTrip.h"
#include "SetCheck.h"
#include "Wire.h"
#include "idle.h"

namespace meshcli {

namespace {

constexpr int PACKET_POOL_SIZE = 16;
// After an acknowledgement the reply text follows within about half a second; wait this
// long for it before taking the command as one without a reply.
constexpr uint64_t TEXT_REPLY_GRACE_MS = 3000;
constexpr uint64_t FINISH_MAX_MS = 5000;
// Reply frames as the round-trip estimate assumes them: a login answer inside a path return,
// a request's answer (status, telemetry, a page of neighbours), a command's reply text.
constexpr size_t LOGIN_REPLY_BYTES = 96;
constexpr size_t REQUEST_REPLY_BYTES = 200;
constexpr size_t TEXT_REPLY_BYTES = 200;
constexpr uint32_t IDLE_MAX_MS = 5000;
// Before a request's first frame the channel must have been quiet for one frame of this size
// and the longest wait a repeater takes before relaying it; never longer than the bound.
constexpr int CLEAR_CHANNEL_FRAME_BYTES = 64;
constexpr double FLOOD_RELAY_SLOTS_OF_AIRTIME = 5 * 0.5;
constexpr uint64_t CLEAR_CHANNEL_MAX_MS = 10000;

volatile std::sig_atomic_t g_interrupted = 0;

PubKey keyOf(const mesh::Identity &id) {
    PubKey k;
    std::copy(id.pub_key, id.pub_key + mesh::PUB_KEY_BYTES, k.begin());
    return k;
}

std::string prefixHex(const PubKey &key) {
    return toHexString(key.data(), 4);
}

}  // namespace

int deriveNodeId(const uint8_t *pub_key) {
    uint32_t v = uint32_t(pub_key[0]) << 16 | uint32_t(pub_key[1]) << 8 | pub_key[2];
    return DERIVED_NODE_ID_BASE + int(v % DERIVED_NODE_ID_SPAN);
}

void requestInterrupt() {
    g_interrupted = 1;
    velk_wake();
}

bool consumeInterrupt() {
    bool was = g_interrupted != 0;
    g_interrupted = 0;
    return was;
}

std::string Client::keyPrefix() const {
    return toHexString(_self.pub_key, 4);
}

Client::Client(ClientOptions options, std::ostream &out, std::ostream &err)
    : _opt(std::move(options)), _out(out), _err(err), _dir(_opt.id_dir), _pool(PACKET_POOL_SIZE) {}

Client::~Client() = default;

void Client::open() {
    _dir.open();
    _self = _dir.loadOrCreateIdentity(_rng);
    if (!_opt.node_id_given) _opt.radio.node_id = deriveNodeId(_self.pub_key);
}

void Client::ensureRadio() {
    if (_mesh) return;
    _station.start(_opt.radio);
    // On the ether's simulated time the packets' random bytes come from the chip, which the
    // ether seeds, mixed with the moment: a run repeated with the same seed sends the same
    // bytes, and two calls at different moments differ. The identity stays the system's.
    if (&tilvar::clock() != &tilvar::realClock()) {
        _sim_rng.begin(int64_t(_station.radio().getRngSeed()) ^ int64_t(tilvar::clock().nowUs()));
        _packet_rng = &_sim_rng;
    }
    _mesh = std::make_unique<ClientMesh>(_station.radio(), _ms, *_packet_rng, _rtc, _pool, _tables);
    _mesh->self_id = _self;
    _mesh->setListener(this);
    _mesh->setTrace(_opt.verbose ? &_err : nullptr);
    _mesh->begin();
    _station.applyChannel(_opt.radio);
    // Nothing before this moment was heard: the channel counts as quiet only from here.
    _quiet_since_ms = nowMs();
}

uint64_t Client::nowMs() {
    return _ms.getMillis();
}

void Client::noteHeard() {
    if (_mesh->framesHeard() != _frames_seen) {
        _frames_seen = _mesh->framesHeard();
        _quiet_since_ms = nowMs();
    }
}

void Client::pump(const std::function<bool()> &done, uint64_t deadline_ms) {
    for (;;) {
        gpioPoll();
        _mesh->loop();
        noteHeard();
        saveIfDirty();
        if (g_interrupted) {
            g_interrupted = 0;
            throw CliError(130, "interrupted");
        }
        if (done && done()) return;
        uint64_t now = nowMs();
        if (now >= deadline_ms) return;
        uint64_t wait = std::min<uint64_t>(_mesh->millisUntilDue(IDLE_MAX_MS), deadline_ms - now);
        velk_idle(uint32_t(wait));
    }
}

void Client::waitClearChannel() {
    uint32_t air_ms = _station.radio().getEstAirtimeFor(CLEAR_CHANNEL_FRAME_BYTES);
    uint64_t quiet_ms = air_ms + uint64_t(double(air_ms) * FLOOD_RELAY_SLOTS_OF_AIRTIME);
    uint64_t give_up = nowMs() + CLEAR_CHANNEL_MAX_MS;
    for (;;) {
        uint64_t clear_at = _quiet_since_ms + quiet_ms;
        uint64_t now = nowMs();
        if (now >= clear_at || now >= give_up) return;
        uint64_t seen = _mesh->framesHeard();
        pump([&] { return _mesh->framesHeard() != seen; }, std::min(clear_at, give_up));
    }
}

uint64_t Client::timeoutFor(const RoundTrip &trip) const {
    if (_opt.timeout_s > 0) return uint64_t(_opt.timeout_s * 1000.0);
    // Room for a resend whose answer can still come back: a far repeater's answer crosses
    // the relays of other floods, and the first send may have gone along a way that no
    // longer holds.
    uint64_t sends = _opt.attempts > 1 ? 2 : 1;
    return std::max(uint64_t(DEFAULT_TIMEOUT_S * 1000.0), guardedMs(trip) * sends);
}

void Client::exchange(const std::function<size_t(int)> &send, const std::function<bool()> &done,
                      int hops, bool flood, size_t reply_bytes,
                      const std::function<bool()> &progress) {
    int attempts = std::max(1, _opt.attempts);
    waitClearChannel();
    uint64_t end = 0;
    for (int i = 0; i < attempts; i++) {
        size_t frame_bytes = send(i);
        RoundTrip trip;
        trip.hops = hops;
        trip.flood = flood;
        trip.request_air_ms = _station.radio().getEstAirtimeFor(int(frame_bytes));
        trip.reply_air_ms = _station.radio().getEstAirtimeFor(int(reply_bytes));
        if (i == 0) {
            _timeout_ms = timeoutFor(trip);
            end = nowMs() + _timeout_ms;
        }
        uint64_t window = attemptWindowMs(_timeout_ms, attempts, trip);
        // Another send only when its answer can still come back in time: a later one would
        // only leave relays on the air for the next call to meet.
        bool last = i == attempts - 1 || nowMs() + window + trip.maxMs() > end;
        uint64_t until = last ? end : std::min(end, nowMs() + window);
        pump([&] { return done() || (progress && progress()); }, until);
        if (done()) return;
        // Once the repeater has shown it got the request, only waiting is left.
        if (progress && progress()) {
            pump(done, end);
            return;
        }
        if (last || nowMs() >= end) return;
    }
}

int Client::knownHops(const PubKey &key) const {
    int hops = 0;
    for (const Session &s : _dir.sessions) {
        if (s.key == key && s.route_len != ROUTE_UNKNOWN) hops = std::max(hops, s.route_len & 63);
    }
    for (const HeardRepeater &h : _dir.heard) {
        if (h.key == key && h.path_len != ROUTE_UNKNOWN) hops = std::max(hops, h.path_len & 63);
    }
    return hops;
}

bool Client::heardAsNeighbour(const PubKey &key) const {
    return std::any_of(_dir.heard.begin(), _dir.heard.end(), [&](const HeardRepeater &h) {
        return h.key == key && (h.path_len == ROUTE_UNKNOWN || (h.path_len & 63) == 0);
    });
}

void Client::waitQuiet(uint64_t quiet_ms, uint64_t max_ms) {
    uint64_t end = nowMs() + max_ms;
    for (;;) {
        uint64_t seen = _mesh->framesHeard();
        pump([&] { return _mesh->framesHeard() != seen; }, std::min(end, nowMs() + quiet_ms));
        if (_mesh->framesHeard() == seen || nowMs() >= end) return;
    }
}

int Client::sessionHops(const Session &s, bool &flood) const {
    flood = s.route_len == ROUTE_UNKNOWN;
    return flood ? knownHops(s.key) : (s.route_len & 63);
}

void Client::serve(uint32_t max_ms) {
    if (!_mesh) return;
    gpioPoll();
    _mesh->loop();
    noteHeard();
    saveIfDirty();
    uint64_t wait = std::min<uint64_t>(_mesh->millisUntilDue(max_ms), max_ms);
    velk_idle(uint32_t(wait));
}

void Client::finish() {
    if (!_mesh) return;
    uint64_t until = nowMs() + FINISH_MAX_MS;
    pump([this] { return _mesh->isQuiet(); }, until);
    saveIfDirty();
}

void Client::saveIfDirty() {
    if (_heard_dirty) {
        _heard_dirty = false;
        _dir.saveHeard();
    }
    if (_sessions_dirty) {
        _sessions_dirty = false;
        _dir.saveSessions();
    }
}

std::string Client::timeoutText() const {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", double(_timeout_ms) / 1000.0);
    return text;
}

std::string Client::describe(const Target &t) const {
    return t.name.empty() ? prefixHex(t.key) : t.name + " (" + prefixHex(t.key) + ")";
}

Client::Target Client::target(const std::string &query) {
    Target t;
    t.key = _dir.resolve(query);
    t.name = _dir.nameOf(t.key);
    // Resolved before joining, so a name never heard fails without an ether.
    ensureRadio();
    t.peer = _mesh->addPeer(mesh::Identity(t.key.data()));
    return t;
}

Session &Client::requireSession(const Target &t) {
    Session *s = _dir.findSession(t.key);
    if (s == nullptr || !s->logged_in) {
        throw CliError(EXIT_NOT_FOUND, "not logged in to " + describe(t) + "; run 'login' first");
    }
    return *s;
}

uint32_t Client::nextTimestamp(Session &s) {
    // The repeater takes a request only with a timestamp above the last it accepted from us.
    uint32_t ts = std::max(_rtc.getCurrentTime(), s.last_timestamp + 1);
    s.last_timestamp = ts;
    // Written before sending, so a client killed mid-request never reuses the value.
    _dir.saveSessions();
    return ts;
}

Client::Route Client::routeTo(const PubKey &key) {
    Route r;
    if (const Session *s = _dir.findSession(key); s && s->route_len != ROUTE_UNKNOWN) {
        r.known = true;
        r.len = s->route_len;
        r.path = s->route;
        return r;
    }
    // A flooded advert came along the path in reverse; a direct one leaves the route empty.
    if (const HeardRepeater *h = _dir.findHeard(key); h && h->path_len != ROUTE_UNKNOWN) {
        Route heard;
        heard.len = h->path_len;
        heard.path = h->path;
        Route back = reversed(heard);
        // A flooded advert whose path did not hold what its length said gives no route.
        back.known = (h->path_len & 63) == 0 || back.len != 0;
        return back;
    }
    // A discovery answer is always zero hop: the repeater is a neighbour.
    if (const HeardRepeater *h = _dir.findHeard(key); h && h->path_len == ROUTE_UNKNOWN) {
        r.known = true;
    }
    return r;
}

Client::Route Client::reversed(const Route &r) {
    // A route that does not hold what its length byte says is no route: go to a neighbour.
    Route out;
    out.known = r.known;
    out.path = reversePath(r.len, r.path);
    bool whole = size_t(r.len & 63) * ((r.len >> 6) + 1) == r.path.size() && !out.path.empty();
    out.len = whole ? r.len : 0;
    if (!whole) out.path.clear();
    return out;
}

void Client::sendToRepeater(mesh::Packet *packet, const Session &s) {
    if (s.route_len != ROUTE_UNKNOWN) {
        _mesh->sendDirect(packet, s.route.data(), s.route_len);
    } else {
        _mesh->sendFlood(packet);
    }
}

void Client::emit(const json &result, const std::string &text) {
    if (_opt.json) {
        _out << result.dump() << "\n";
    } else {
        _out << text;
    }
    _out.flush();
}

json Client::withRepeater(const Target &t, json result) const {
    json out = {{"repeater",
                 {{"name", nameOrNull(t.name)}, {"key", toHexString(t.key.data(), t.key.size())}}}};
    for (auto it = result.begin(); it != result.end(); ++it) out[it.key()] = it.value();
    return out;
}

// ---- listener ---------------------------------------------------------------------------

void Client::onAdvert(const ClientMesh::Advert &a) {
    AdvertDataParser parser(a.app_data, uint8_t(a.app_data_len));
    if (!parser.isValid()) return;
    HeardRepeater h;
    h.key = keyOf(a.id);
    h.name = parser.getName();
    h.node_type = parser.getType();
    h.has_position = parser.hasLatLon();
    h.lat_e6 = parser.getIntLat();
    h.lon_e6 = parser.getIntLon();
    h.snr_db = a.snr_db;
    h.rssi_dbm = a.rssi_dbm;
    h.path_len = a.path_len;
    size_t n = size_t(a.path_len & 63) * ((a.path_len >> 6) + 1);
    h.path.assign(a.path, a.path + std::min<size_t>(n, mesh::MAX_PATH_BYTES));
    h.heard_at = _rtc.getCurrentTime();
    h.advert_timestamp = a.timestamp;

    bool is_repeater = h.node_type == NODE_TYPE_REPEATER_ADV;
    if (is_repeater) {
        _dir.rememberHeard(h);
        _heard_dirty = true;
    }
    if (_collect_adverts && (is_repeater || _collect_all_types)) {
        auto same = std::find_if(_scan_results.begin(), _scan_results.end(),
                                 [&](const HeardRepeater &o) { return o.key == h.key; });
        if (same == _scan_results.end()) {
            _scan_results.push_back(h);
        } else if ((h.path_len & 63) <= (same->path_len & 63)) {
            *same = h;
        }
    }
}

void Client::onResponse(int peer, const uint8_t *data, size_t len) {
    if (_wait.done || peer != _wait.peer) return;
    if (_wait.kind == Wait::LOGIN) {
        // A login reply carries the repeater's clock, not our timestamp; bytes 4 and 5 are 0.
        if (len < 13 || data[4] != 0 || data[5] != 0) return;
    } else if (_wait.kind == Wait::ECHO) {
        if (len < 4) return;
        uint32_t echo = readLE32(data);
        if (std::find(_wait.echoes.begin(), _wait.echoes.end(), echo) == _wait.echoes.end()) return;
    } else {
        return;
    }
    _wait.data.assign(data, data + len);
    _wait.done = true;
}

void Client::onRoute(int peer, const uint8_t *path, uint8_t path_len) {
    if (!mesh::Packet::isValidPathLen(path_len)) return;
    Session &s = _dir.sessionFor(keyOf(_mesh->peerId(peer)));
    s.route_len = path_len;
    s.route.assign(path, path + size_t(path_len & 63) * ((path_len >> 6) + 1));
    _sessions_dirty = true;
}

void Client::onText(int peer, const uint8_t *data, size_t len) {
    if (_wait.kind != Wait::TEXT || _wait.done || peer != _wait.peer) return;
    auto reply = decodeTextReply(data, len);
    if (!reply || reply->text_type != TEXT_COMMAND) return;
    _wait.data.assign(data, data + len);
    _wait.done = true;
}

void Client::onAck(uint32_t code) {
    if (_wait.kind == Wait::TEXT && !_wait.acked &&
        std::find(_wait.ack_codes.begin(), _wait.ack_codes.end(), code) != _wait.ack_codes.end()) {
        _wait.acked = true;
        _wait.acked_at = nowMs();
    }
}

void Client::onControl(const mesh::Packet &packet, float snr_db) {
    auto resp = decodeDiscoverResponse(packet.payload, packet.payload_len);
    if (!resp || _discover_tag == 0 || resp->tag != _discover_tag) return;
    for (const Discovered &d : _discovered) {
        if (d.resp.key == resp->key) return;
    }
    _discovered.push_back({*resp, snr_db});
}

// ---- commands ---------------------------------------------------------------------------

void Client::scan(double seconds, bool all) {
    ensureRadio();
    _scan_results.clear();
    _collect_adverts = true;
    _collect_all_types = all;
    try {
        pump(nullptr, nowMs() + uint64_t(seconds * 1000.0));
    } catch (...) {
        _collect_adverts = false;
        throw;
    }
    _collect_adverts = false;
    saveIfDirty();
    uint32_t now = _rtc.getCurrentTime();
    json list = json::array();
    for (const HeardRepeater &h : _scan_results) list.push_back(heardJson(h, now));
    emit({{"seconds", seconds}, {"heard", list}}, heardText(_scan_results, now));
}

void Client::login(const std::string &query, const std::string &password) {
    if (password.size() > MAX_PASSWORD_BYTES) {
        throw CliError(EXIT_USAGE, "the password is longer than " +
                                       std::to_string(MAX_PASSWORD_BYTES) + " bytes");
    }
    if (!password.empty() && uint8_t(password[0]) < 32) {
        throw CliError(EXIT_USAGE, "the password must not start with a control character");
    }
    Target t = target(query);
    // A neighbour is asked zero hop first: a flooded login is relayed by every other repeater
    // in range just as the reply leaves, and in a close-knit mesh those relays meet the reply
    // at this station on every attempt. Later attempts flood, in case it has moved away.
    bool neighbour = heardAsNeighbour(t.key) && _opt.attempts > 1;
    // A repeater further away whose way is known (its advert's path, or a session's route) is
    // asked along it first, for the same reason at the scale of the mesh: a flooded login
    // spreads over every repeater for many seconds, and the answer has to cross that wave.
    Route known = neighbour ? Route() : routeTo(t.key);
    bool along = known.known && (known.len & 63) > 0 && _opt.attempts > 1;
    _wait = Wait();
    _wait.kind = Wait::LOGIN;
    _wait.peer = t.peer;
    exchange(
        [&](int attempt) {
            // Each attempt is a login of its own, with a newer timestamp.
            uint32_t ts = nextTimestamp(_dir.sessionFor(t.key));
            Bytes plain = buildLoginRequest(ts, password);
            mesh::Packet *packet = _mesh->createAnonDatagram(
                mesh::PAYLOAD_ANON_REQUEST, _self, mesh::Identity(t.key.data()),
                _mesh->peerSecret(t.peer), plain.data(), plain.size());
            if (packet == nullptr) throw CliError(EXIT_ERROR, "could not build the login request");
            size_t bytes = size_t(packet->getRawLength());
            if (attempt == 0 && neighbour) {
                _mesh->sendZeroHop(packet);
            } else if (attempt == 0 && along) {
                _mesh->sendDirect(packet, known.path.data(), known.len);
            } else {
                // By flood: the reply comes back as a path return, which also gives us the route.
                _mesh->sendFlood(packet);
            }
            return bytes;
        },
        [this] { return _wait.done; }, std::max(knownHops(t.key), int(known.len & 63)), true,
        LOGIN_REPLY_BYTES);
    if (!_wait.done) {
        throw CliError(EXIT_NO_REPLY, "no login reply from " + describe(t) + " within " +
                                          timeoutText() +
                                          ": wrong password, or the repeater is out of reach");
    }
    auto reply = decodeLoginReply(_wait.data.data(), _wait.data.size());
    Session &done = _dir.sessionFor(t.key);  // the reference may have moved
    // Answered along the known way without a path return: that way is the route, and the
    // repeater is told the way back (the same relays the other way round), or every answer
    // it sends us floods.
    if (along && done.route_len == ROUTE_UNKNOWN) {
        done.route_len = known.len;
        done.route = known.path;
        waitQuiet(3 * _station.radio().getEstAirtimeFor(int(LOGIN_REPLY_BYTES)), FINISH_MAX_MS);
        Bytes back_path = reversePath(known.len, known.path);
        if (mesh::Packet *back =
                _mesh->createPathReturn(mesh::Identity(t.key.data()), _mesh->peerSecret(t.peer),
                                        back_path.data(), known.len, 0, nullptr, 0)) {
            _mesh->sendDirect(back, known.path.data(), known.len);
        }
    }
    // Answered without a path return: the route to a neighbour is the empty one. Tell the
    // repeater too, or every answer it sends us floods and meets the relays of the last one.
    if (neighbour && done.route_len == ROUTE_UNKNOWN) {
        done.route_len = 0;
        done.route.clear();
        // Not before the other repeaters have relayed the flooded answer: a neighbour's relay
        // starting while ours is on air would meet it at the repeater. They come within five
        // relay slots of about half the answer's airtime each.
        waitQuiet(3 * _station.radio().getEstAirtimeFor(int(LOGIN_REPLY_BYTES)), FINISH_MAX_MS);
        const uint8_t no_path[1] = {};  // no route bytes, but never a null pointer
        if (mesh::Packet *back =
                _mesh->createPathReturn(mesh::Identity(t.key.data()), _mesh->peerSecret(t.peer),
                                        no_path, 0, 0, nullptr, 0)) {
            _mesh->sendZeroHop(back);
        }
    }
    done.name = t.name;
    std::copy(_mesh->peerSecret(t.peer), _mesh->peerSecret(t.peer) + mesh::SECRET_BYTES,
              done.secret.begin());
    done.logged_in = true;
    done.permissions = reply->permissions;
    done.is_admin = reply->is_admin;
    done.login_at = _rtc.getCurrentTime();
    done.server_time = reply->server_time;
    _dir.saveSessions();
    // Our own path return, which teaches the repeater the route back, goes out before we end.
    finish();
    emit(loginJson(done, done.login_at), loginText(done, done.login_at));
}

void Client::logout(const std::string &query) {
    PubKey key = _dir.resolve(query);
    Session *s = _dir.findSession(key);
    std::string name = _dir.nameOf(key);
    if (s == nullptr || !s->logged_in) {
        throw CliError(EXIT_NOT_FOUND, "no session with " + (name.empty() ? prefixHex(key) : name));
    }
    // The request counter stays: the repeater still remembers the last timestamp it took.
    s->logged_in = false;
    s->secret.fill(0);
    s->permissions = 0;
    s->is_admin = false;
    _dir.saveSessions();
    Target t{key, name, -1};
    emit(withRepeater(t, {{"logged_out", true}}), "logged out of " + describe(t) + "\n");
}

Bytes Client::request(const Target &t, uint8_t type, const Bytes &params) {
    _wait = Wait();
    _wait.kind = Wait::ECHO;
    _wait.peer = t.peer;
    PubKey key = t.key;
    bool flood = false;
    int hops = sessionHops(*_dir.findSession(key), flood);
    exchange(
        [&, key, type](int) {
            Session &now = *_dir.findSession(key);
            uint32_t ts = nextTimestamp(now);
            _wait.echoes.push_back(ts);
            Bytes plain = buildRequest(ts, type, params);
            mesh::Packet *packet =
                _mesh->createDatagram(mesh::PAYLOAD_REQUEST, mesh::Identity(key.data()),
                                      now.secret.data(), plain.data(), plain.size());
            if (packet == nullptr) throw CliError(EXIT_ERROR, "could not build the request");
            size_t bytes = size_t(packet->getRawLength());
            sendToRepeater(packet, now);
            return bytes;
        },
        [this] { return _wait.done; }, hops, flood, REQUEST_REPLY_BYTES);
    if (!_wait.done) {
        throw CliError(EXIT_NO_REPLY, "no reply from " + describe(t) + " within " + timeoutText() +
                                          " (out of reach, or it no longer knows this session: "
                                          "log in again)");
    }
    return Bytes(_wait.data.begin() + 4, _wait.data.end());
}

Bytes Client::anonQuery(const Target &t, uint8_t kind) {
    // These queries are answered only when they arrive direct, along the route we supply back.
    Route to = routeTo(t.key);
    if (!to.known) {
        throw CliError(EXIT_NOT_FOUND,
                       "no known route to " + describe(t) +
                           ": a query without login reaches a repeater only when it is a direct "
                           "neighbour or reached through a known path (hear its advert with "
                           "'scan', find it with 'discover', or log in first)");
    }
    Route back = reversed(to);
    _wait = Wait();
    _wait.kind = Wait::ECHO;
    _wait.peer = t.peer;
    exchange(
        [&](int) {
            uint32_t ts = nextTimestamp(_dir.sessionFor(t.key));
            _wait.echoes.push_back(ts);
            Bytes plain = buildAnonQuery(ts, kind, back.len, back.path.data());
            mesh::Packet *packet = _mesh->createAnonDatagram(
                mesh::PAYLOAD_ANON_REQUEST, _self, mesh::Identity(t.key.data()),
                _mesh->peerSecret(t.peer), plain.data(), plain.size());
            if (packet == nullptr) throw CliError(EXIT_ERROR, "could not build the query");
            size_t bytes = size_t(packet->getRawLength());
            _mesh->sendDirect(packet, to.path.data(), to.len);
            return bytes;
        },
        [this] { return _wait.done; }, to.len & 63, false, REQUEST_REPLY_BYTES);
    if (!_wait.done) {
        throw CliError(EXIT_NO_REPLY, "no reply from " + describe(t) + " within " + timeoutText() +
                                          " (out of reach along a " + formatHops(to.len) +
                                          " route, or over its limit of 4 queries in 3 minutes)");
    }
    return _wait.data;
}

void Client::status(const std::string &query) {
    Target t = target(query);
    requireSession(t);
    Bytes content = request(t, REQ_STATUS, {});
    auto record = decodeStatus(content.data(), content.size());
    if (!record)
        throw CliError(EXIT_ERROR, "the status reply from " + describe(t) + " is too short");
    finish();
    emit(withRepeater(t, {{"status", statusJson(*record)}}), statusText(*record));
}

void Client::telemetry(const std::string &query) {
    Target t = target(query);
    requireSession(t);
    // Parameter: the inverted permission mask; 0 asks for everything the role allows.
    Bytes content = request(t, REQ_TELEMETRY, {0});
    LppPayload lpp = decodeCayenne(content.data(), content.size());
    finish();
    emit(withRepeater(t, {{"telemetry", telemetryJson(lpp)}}), telemetryText(lpp));
}

void Client::neighbours(const std::string &query, int count, int offset, int order,
                        int prefix_len) {
    Target t = target(query);
    requireSession(t);
    Bytes params = {0,
                    uint8_t(count),
                    uint8_t(offset),
                    uint8_t(offset >> 8),
                    uint8_t(order),
                    uint8_t(prefix_len)};
    Bytes content = request(t, REQ_NEIGHBOURS, params);
    auto reply = decodeNeighbours(content.data(), content.size(), uint8_t(prefix_len));
    if (!reply)
        throw CliError(EXIT_ERROR, "the neighbours reply from " + describe(t) + " is malformed");
    std::vector<std::string> names;
    for (const NeighbourEntry &e : reply->entries) {
        std::string name;
        for (const HeardRepeater &h : _dir.heard) {
            if (!e.key_prefix.empty() &&
                std::equal(e.key_prefix.begin(), e.key_prefix.end(), h.key.begin())) {
                name = h.name;
            }
        }
        names.push_back(name);
    }
    finish();
    emit(withRepeater(t, neighboursJson(*reply, names)), neighboursText(*reply, names));
}

void Client::acl(const std::string &query) {
    Target t = target(query);
    Session &s = requireSession(t);
    if (!s.is_admin) {
        throw CliError(EXIT_REFUSED, "the access list is for administrators; the session with " +
                                         describe(t) + " is " + roleName(s.permissions));
    }
    Bytes content = request(t, REQ_ACCESS_LIST, {0, 0});
    std::vector<AclEntry> entries = decodeAcl(content.data(), content.size());
    finish();
    emit(withRepeater(t, aclJson(entries)), aclText(entries));
}

void Client::owner(const std::string &query, bool full) {
    Target t = target(query);
    OwnerInfo info;
    if (full) {
        requireSession(t);
        Bytes content = request(t, REQ_OWNER_INFO, {});
        info = decodeOwnerRequest(content.data(), content.size());
    } else {
        Bytes data = anonQuery(t, ANON_OWNER);
        auto reply = decodeAnonReply(data.data(), data.size());
        info = decodeOwnerAnon(reply->content, reply->content_len);
    }
    finish();
    emit(withRepeater(t, ownerJson(info)), ownerText(info));
}

void Client::clock(const std::string &query) {
    Target t = target(query);
    Bytes data = anonQuery(t, ANON_CLOCK);
    auto reply = decodeAnonReply(data.data(), data.size());
    uint8_t flags = reply->content_len > 0 ? reply->content[0] : 0;
    uint32_t local = _rtc.getCurrentTime();
    finish();
    emit(withRepeater(t, clockJson(reply->server_time, flags, local)),
         clockText(reply->server_time, flags, local));
}

void Client::regions(const std::string &query) {
    Target t = target(query);
    Bytes data = anonQuery(t, ANON_REGIONS);
    auto reply = decodeAnonReply(data.data(), data.size());
    std::vector<std::string> names = decodeRegionNames(reply->content, reply->content_len);
    std::string text;
    for (const std::string &n : names) text += n + "\n";
    if (names.empty()) text = "(no regions allow flooding)\n";
    finish();
    emit(withRepeater(t, {{"regions", names}}), text);
}

Client::CommandOutcome Client::runCommandLine(const Target &t, const std::string &text) {
    Session &s = requireSession(t);
    uint32_t ts = nextTimestamp(s);
    PubKey key = t.key;
    bool flood = false;
    int hops = sessionHops(s, flood);
    _wait = Wait();
    _wait.kind = Wait::TEXT;
    _wait.peer = t.peer;
    exchange(
        [&, key, ts](int attempt) {
            // One timestamp for all attempts, so the repeater runs the line at most once; the
            // attempt number in the flags keeps each copy from looking like a duplicate.
            Session &now = *_dir.findSession(key);
            Bytes message = buildTextMessage(ts, text, uint8_t(attempt));
            _wait.ack_codes.push_back(textAckCode(message, _self.pub_key));
            mesh::Packet *packet =
                _mesh->createDatagram(mesh::PAYLOAD_TEXT, mesh::Identity(key.data()),
                                      now.secret.data(), message.data(), message.size());
            if (packet == nullptr)
                throw CliError(EXIT_ERROR, "could not build the command message");
            size_t bytes = size_t(packet->getRawLength());
            sendToRepeater(packet, now);
            return bytes;
        },
        [this] {
            return _wait.done || (_wait.acked && nowMs() >= _wait.acked_at + TEXT_REPLY_GRACE_MS);
        },
        hops, flood, TEXT_REPLY_BYTES, [this] { return _wait.acked; });
    if (!_wait.done && !_wait.acked) {
        throw CliError(EXIT_NO_REPLY, "no acknowledgement or reply from " + describe(t) +
                                          " within " + timeoutText() +
                                          " (out of reach, or it no longer knows this session: "
                                          "log in again)");
    }
    CommandOutcome out;
    out.acked = _wait.acked || _wait.done;
    out.replied = _wait.done;
    if (_wait.done) out.reply = decodeTextReply(_wait.data.data(), _wait.data.size())->text;
    return out;
}

void Client::command(const std::string &query, const std::string &text, bool verify) {
    if (text.empty()) throw CliError(EXIT_USAGE, "the command line is empty");
    if (text.size() > MAX_COMMAND_BYTES) {
        throw CliError(EXIT_USAGE, "the command line is longer than " +
                                       std::to_string(MAX_COMMAND_BYTES) + " bytes");
    }
    if (text.find('\0') != std::string::npos)
        throw CliError(EXIT_USAGE, "the command holds a zero byte");
    std::string key;
    std::string value;
    if (verify && !splitSetLine(text, key, value)) {
        throw CliError(EXIT_USAGE, "--verify needs a \"set KEY VALUE\" line");
    }
    Target t = target(query);
    Session &s = requireSession(t);
    if (!s.is_admin) {
        throw CliError(EXIT_REFUSED, "commands are for administrators; the session with " +
                                         describe(t) + " is " + roleName(s.permissions));
    }
    CommandOutcome done = runCommandLine(t, text);
    json result = withRepeater(t, {{"command", text},
                                   {"acknowledged", done.acked},
                                   {"reply", done.replied ? json(done.reply) : json(nullptr)}});
    if (!done.replied) {
        finish();
        if (_opt.json) emit(result, "");
        throw CliError(EXIT_REPLY_LOST,
                       describe(t) +
                           " acknowledged the command, reply lost: no reply text came within " +
                           timeoutText() + " (lost on the way, or the command has none)");
    }
    std::string text_out = done.reply + "\n";
    if (verify) {
        CommandOutcome check = runCommandLine(t, "get " + key);
        bool same = check.replied && valuesMatch(value, check.reply);
        result["verify"] = {{"command", "get " + key},
                            {"reply", check.replied ? json(check.reply) : json(nullptr)},
                            {"matches", same}};
        text_out += "get " + key + ": " + (check.replied ? check.reply : "?") + "\n";
        finish();
        emit(result, text_out);
        if (!same) {
            throw CliError(EXIT_VERIFY_DIFFERS,
                           check.replied
                               ? "verify: " + key + " reads back as \"" + check.reply +
                                     "\", not \"" + value + "\""
                               : "verify: no reply to \"get " + key + "\" (acknowledged only)");
        }
        return;
    }
    finish();
    emit(result, text_out);
}

void Client::discover(double seconds, bool prefix_only, uint32_t since) {
    ensureRadio();
    uint32_t tag = 0;
    while (tag == 0) _packet_rng->random(reinterpret_cast<uint8_t *>(&tag), sizeof tag);
    Bytes req = buildDiscoverRequest(tag, prefix_only, since);
    mesh::Packet *packet = _mesh->createControlData(req.data(), req.size());
    if (packet == nullptr) throw CliError(EXIT_ERROR, "could not build the discovery request");
    _discovered.clear();
    _discover_tag = tag;
    waitClearChannel();
    _mesh->sendZeroHop(packet);
    try {
        pump(nullptr, nowMs() + uint64_t(seconds * 1000.0));
    } catch (...) {
        _discover_tag = 0;
        throw;
    }
    _discover_tag = 0;

    uint32_t now = _rtc.getCurrentTime();
    json list = json::array();
    std::vector<std::vector<std::string>> rows;
    for (const Discovered &d : _discovered) {
        std::string name;
        if (d.resp.key.size() == mesh::PUB_KEY_BYTES) {
            HeardRepeater h;
            std::copy(d.resp.key.begin(), d.resp.key.end(), h.key.begin());
            h.node_type = d.resp.node_type;
            h.snr_db = d.snr_db;
            h.path_len = 0;  // a zero-hop answer: the repeater is a neighbour
            h.heard_at = now;
            _dir.rememberHeard(h);
            _heard_dirty = true;
            name = _dir.nameOf(h.key);
        }
        std::string key_hex = toHexString(d.resp.key.data(), d.resp.key.size());
        list.push_back({{"key", key_hex},
                        {"name", nameOrNull(name)},
                        {"node_type", nodeTypeName(d.resp.node_type)},
                        {"snr_there_db", d.resp.snr_qdb / 4.0},
                        {"snr_here_db", std::round(double(d.snr_db) * 100) / 100}});
        rows.push_back({key_hex.substr(0, 8), name.empty() ? "-" : name,
                        nodeTypeName(d.resp.node_type), formatDb(float(d.resp.snr_qdb) / 4.0f),
                        formatDb(d.snr_db)});
    }
    saveIfDirty();
    std::string text = std::to_string(_discovered.size()) + " answer" +
                       (_discovered.size() == 1 ? "" : "s") + "\n";
    if (!rows.empty()) text += formatTable({"KEY", "NAME", "TYPE", "SNR THERE", "SNR HERE"}, rows);
    emit({{"seconds", seconds}, {"answers", list}}, text);
}

void Client::advert(const std::string &name, bool flood) {
    ensureRadio();
    uint8_t app_data[MAX_ADVERT_DATA_SIZE];
    AdvertDataBuilder builder(NODE_TYPE_CHAT, name.c_str());
    uint8_t len = builder.encodeTo(app_data);
    mesh::Packet *packet = _mesh->createAdvert(_self, app_data, len);
    if (packet == nullptr) throw CliError(EXIT_ERROR, "could not build the advert");
    waitClearChannel();
    if (flood) {
        _mesh->sendFlood(packet);
    } else {
        _mesh->sendZeroHop(packet);
    }
    finish();
    emit({{"advert", {{"name", name}, {"flood", flood}}}},
         std::string(flood ? "flood" : "zero-hop") + " advert sent as \"" + name + "\"\n");
}

void Client::showHeard() {
    // The hearings were dated on the ether's clock (simulated time in a virtual-time run), so
    // their ages are taken on it too when an ether is given; without one, on the host's.
    if (!_mesh && !_opt.radio.ether.empty()) {
        try {
            ensureRadio();
        } catch (const CliError &) {
            // No ether there: the list needs none, and the host's clock is all there is.
        }
    }
    uint32_t now = _rtc.getCurrentTime();
    json list = json::array();
    for (const HeardRepeater &h : _dir.heard) list.push_back(heardJson(h, now));
    emit({{"heard", list}}, heardText(_dir.heard, now));
}

void Client::showSessions() {
    std::vector<Session> live;
    for (const Session &s : _dir.sessions) {
        if (s.logged_in) live.push_back(s);
    }
    json list = json::array();
    for (const Session &s : live) list.push_back(sessionJson(s));
    emit({{"sessions", list}}, sessionsText(live));
}

void Client::showId() {
    std::string key = toHexString(_self.pub_key, mesh::PUB_KEY_BYTES);
    emit({{"public_key", key}, {"node_id", _opt.radio.node_id}, {"id_dir", _dir.path()}},
         "public key: " + key + "\nnode id: " + std::to_string(_opt.radio.node_id) +
             "\nid dir: " + _dir.path() + "\n");
}

}  // namespace meshcli
