/*
 * Keeps a mesh client's state between runs: its key pair, the repeaters it has heard and its
 * sessions. open() comes first, because it creates the directory and replaces both in-memory lists
 * with what the JSON files hold; the identity is loaded separately, on request. Changes made
 * through rememberHeard and sessionFor stay in memory until saveHeard or saveSessions writes the
 * complete list through writeFileAtomic. resolve and nameOf search both lists, to turn what a user
 * typed into a public key and a key into a name. Failures surface as CliError with an exit status.
 */
#include "IdDir.h"

#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "CliError.h"

namespace meshcli {

namespace {

using nlohmann::json;

constexpr const char *IDENTITY_FILE = "identity";
constexpr const char *HEARD_FILE = "heard.json";
constexpr const char *SESSIONS_FILE = "sessions.json";
constexpr unsigned SECRET_FILE_MODE = 0600;
constexpr unsigned PLAIN_FILE_MODE = 0644;
// Seconds between two hearings during which a shorter known route still beats a longer new one in
// rememberHeard.
constexpr uint32_t ROUTE_KEEP_SECS = 600;

// Reads errno at the moment of the call, so nothing that may change errno can run between the
// failure and this; writeFileAtomic restores the value for that reason.
std::string errnoText() {
    return std::strerror(errno);
}

std::string keyHex(const PubKey &key) {
    return toHexString(key.data(), key.size());
}

// The where text only labels the error message, so a bad key can be traced to its file. The length
// check must precede the copy, which writes into a fixed-size array.
PubKey keyFromHex(const std::string &hex, const std::string &where) {
    auto bytes = fromHexString(hex);
    if (!bytes || bytes->size() != mesh::PUB_KEY_BYTES) {
        throw CliError(EXIT_ERROR, where + ": bad public key \"" + hex + "\"");
    }
    PubKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

Bytes bytesFromHex(const std::string &hex, const std::string &where) {
    auto bytes = fromHexString(hex);
    if (!bytes) throw CliError(EXIT_ERROR, where + ": bad hex \"" + hex + "\"");
    return *bytes;
}

// The parsed file, or null when it does not exist.
json readJsonFile(const std::string &path) {
    // Only a missing file counts as empty state. Other stat failures go on to the stream below,
    // which then reports that the file cannot be read.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return nullptr;
    std::ifstream in(path);
    if (!in) throw CliError(EXIT_ERROR, "cannot read " + path + ": " + errnoText());
    try {
        return json::parse(in);
    } catch (const json::exception &e) {
        throw CliError(EXIT_ERROR, path + " is not valid: " + e.what());
    }
}

}  // namespace

// The temporary file sits in the same directory as the target, so the rename stays within one file
// system and can replace the target in one step. The process id in its name keeps two running
// clients from writing into the same temporary file.
void writeFileAtomic(const std::string &path, const std::string &content, unsigned mode) {
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw CliError(EXIT_ERROR, "cannot write " + tmp + ": " + errnoText());
    // The mode given to open() is reduced by the umask; a secret must not end up wider.
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    // write() may take only part of the data, so done tracks the progress; an interrupted call is
    // repeated from the same position.
    while (ok && done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    ok = ok && fsync(fd) == 0;
    // Keeps the errno of a failed fchmod, write or fsync, which close() and unlink() could
    // overwrite before the message is built.
    int saved = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        // With ok still true it is the rename that failed, so errno now holds its reason.
        if (ok) saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        throw CliError(EXIT_ERROR, "cannot write " + path + ": " + errnoText());
    }
}

// Trailing slashes are dropped so that file() joins names with one separator; a lone "/" is kept,
// as removing it would leave an empty path.
IdDir::IdDir(std::string path) : _path(std::move(path)) {
    while (_path.size() > 1 && _path.back() == '/') _path.pop_back();
}

void IdDir::open() {
    if (_path.empty()) throw CliError(EXIT_USAGE, "no identity directory given (--id-dir)");
    // An existing directory is accepted and keeps its mode; the stat below then rules out a plain
    // file of that name.
    if (::mkdir(_path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw CliError(EXIT_ERROR, "cannot create " + _path + ": " + errnoText());
    }
    struct stat st;
    if (::stat(_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw CliError(EXIT_ERROR, _path + " is not a directory");
    }

    heard.clear();
    json h = readJsonFile(file(HEARD_FILE));
    // A missing file arrives here as null, which is not an object, so the list stays empty.
    if (h.is_object()) {
        try {
            for (const json &e : h.value("repeaters", json::array())) {
                HeardRepeater r;
                // The key is the one required field; the others fall back to defaults. A bad key
                // throws CliError, which passes the json handler below with its own message.
                r.key = keyFromHex(e.at("key").get<std::string>(), file(HEARD_FILE));
                r.name = e.value("name", "");
                r.node_type = e.value("node_type", uint8_t(0));
                r.lat_e6 = e.value("lat_e6", 0);
                r.lon_e6 = e.value("lon_e6", 0);
                r.has_position = e.value("has_position", false);
                r.snr_db = e.value("snr_db", 0.0f);
                // Written as null when unknown.
                if (auto it = e.find("rssi_dbm"); it != e.end() && it->is_number())
                    r.rssi_dbm = it->get<float>();
                // Without a stored path_len the route is unknown; the struct's default of 0 would
                // instead claim a direct route with no hops.
                r.path_len = e.value("path_len", ROUTE_UNKNOWN);
                r.path = bytesFromHex(e.value("path", ""), file(HEARD_FILE));
                r.heard_at = e.value("heard_at", 0u);
                r.advert_timestamp = e.value("advert_timestamp", 0u);
                heard.push_back(r);
            }
        } catch (const json::exception &e) {
            throw CliError(EXIT_ERROR, file(HEARD_FILE) + " is not valid: " + e.what());
        }
    }

    sessions.clear();
    json s = readJsonFile(file(SESSIONS_FILE));
    if (s.is_object()) {
        try {
            for (const json &e : s.value("sessions", json::array())) {
                Session x;
                x.key = keyFromHex(e.at("key").get<std::string>(), file(SESSIONS_FILE));
                x.name = e.value("name", "");
                Bytes secret = bytesFromHex(e.value("secret", ""), file(SESSIONS_FILE));
                if (secret.size() == x.secret.size()) {
                    std::copy(secret.begin(), secret.end(), x.secret.begin());
                }
                // A login counts only with a secret of full length; otherwise the session is kept
                // but marked as logged out, with its secret left at zeros.
                x.logged_in = e.value("logged_in", false) && secret.size() == x.secret.size();
                x.permissions = e.value("permissions", uint8_t(0));
                x.is_admin = e.value("is_admin", false);
                x.route_len = e.value("route_len", ROUTE_UNKNOWN);
                x.route = bytesFromHex(e.value("route", ""), file(SESSIONS_FILE));
                // The low six bits of the length byte count the hashes and the top two hold the
                // hash size less one. For 0x42 that is 2 hashes of 2 bytes, so route must hold 4
                // bytes. On a mismatch the route is dropped and the session goes back to flood.
                if (x.route_len != ROUTE_UNKNOWN &&
                    x.route.size() != size_t(x.route_len & 63) * ((x.route_len >> 6) + 1)) {
                    x.route_len = ROUTE_UNKNOWN;
                    x.route.clear();
                }
                x.last_timestamp = e.value("last_timestamp", 0u);
                x.login_at = e.value("login_at", 0u);
                x.server_time = e.value("server_time", 0u);
                sessions.push_back(x);
            }
        } catch (const json::exception &e) {
            throw CliError(EXIT_ERROR, file(SESSIONS_FILE) + " is not valid: " + e.what());
        }
    }
}

// Returns false only when the file does not exist. An unreadable or damaged file throws, so
// loadOrCreateIdentity cannot replace it with a new key. The caller's id is assigned only after
// every check has passed.
bool IdDir::loadIdentity(mesh::LocalIdentity &id) const {
    std::string path = file(IDENTITY_FILE);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw CliError(EXIT_ERROR, "cannot read " + path + ": " + errnoText());
    }
    // One byte more than a valid file, so that an overlong one is noticed: a 200-byte file reads
    // as 97 bytes and fails the check for 96.
    uint8_t buf[mesh::PUB_KEY_BYTES + mesh::PRV_KEY_BYTES + 1];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n != ssize_t(mesh::PUB_KEY_BYTES + mesh::PRV_KEY_BYTES)) {
        throw CliError(EXIT_ERROR, path + " is not an identity file (expected 96 bytes)");
    }
    // The file is public key then private key; check that they belong together.
    mesh::LocalIdentity loaded;
    loaded.readFrom(buf + mesh::PUB_KEY_BYTES, mesh::PRV_KEY_BYTES);
    if (std::memcmp(loaded.pub_key, buf, mesh::PUB_KEY_BYTES) != 0) {
        throw CliError(EXIT_ERROR, path + ": the public key does not match the private key");
    }
    id = loaded;
    return true;
}

mesh::LocalIdentity IdDir::loadOrCreateIdentity(mesh::RNG &rng) {
    mesh::LocalIdentity id;
    if (loadIdentity(id)) return id;
    // Hashes 00 and FF are kept out of use on the mesh; draw again for those.
    id = mesh::LocalIdentity(&rng);
    // At most ten redraws follow the first draw, so a generator that keeps giving such keys cannot
    // hang the client.
    for (int tries = 0; tries < 10 && (id.pub_key[0] == 0x00 || id.pub_key[0] == 0xFF); tries++) {
        id = mesh::LocalIdentity(&rng);
    }
    // Public key first, then private, as loadIdentity expects. The lengths are passed explicitly
    // because raw key bytes may include zeros.
    std::string content(reinterpret_cast<const char *>(id.pub_key), mesh::PUB_KEY_BYTES);
    content.append(reinterpret_cast<const char *>(id.prv_key), mesh::PRV_KEY_BYTES);
    writeFileAtomic(file(IDENTITY_FILE), content, SECRET_FILE_MODE);
    return id;
}

// The pointer refers into the heard vector and is invalidated when an entry is added or open()
// reloads the list.
HeardRepeater *IdDir::findHeard(const PubKey &key) {
    for (HeardRepeater &h : heard) {
        if (h.key == key) return &h;
    }
    return nullptr;
}

Session *IdDir::findSession(const PubKey &key) {
    for (Session &s : sessions) {
        if (s.key == key) return &s;
    }
    return nullptr;
}

// A new session starts with the struct's defaults: logged out and sent by flood. The reference
// holds only until another session is added, since push_back may move the elements.
Session &IdDir::sessionFor(const PubKey &key) {
    if (Session *s = findSession(key)) return *s;
    Session s;
    s.key = key;
    sessions.push_back(s);
    return sessions.back();
}

void IdDir::rememberHeard(const HeardRepeater &h) {
    HeardRepeater *old = findHeard(h.key);
    if (old == nullptr) {
        heard.push_back(h);
        return;
    }
    // The new hearing is the base, and gaps in it are filled from the old record before it
    // replaces that record in place.
    HeardRepeater merged = h;
    if (merged.name.empty()) merged.name = old->name;
    if (!merged.has_position && old->has_position) {
        merged.has_position = true;
        merged.lat_e6 = old->lat_e6;
        merged.lon_e6 = old->lon_e6;
    }
    bool old_route = old->path_len != ROUTE_UNKNOWN;
    bool new_route = merged.path_len != ROUTE_UNKNOWN;
    // The subtraction is unsigned: from 1000 to 1599 gives 599, which is recent, and to 1600 gives
    // 600, which is not. A new time earlier than the old one wraps to a large number and so is not
    // recent either.
    bool old_recent = merged.heard_at - old->heard_at < ROUTE_KEEP_SECS;
    // Only the hash counts are compared, not the byte lengths: an old 0x41 (one 2-byte hash) beats
    // a new 0x02 (two 1-byte hashes). On a tie the new route wins. The signal values move with the
    // path, so that both describe the same reception.
    if (old_route &&
        (!new_route || (old_recent && (old->path_len & 63) < (merged.path_len & 63)))) {
        merged.path_len = old->path_len;
        merged.path = old->path;
        merged.snr_db = old->snr_db;
        merged.rssi_dbm = old->rssi_dbm;
    }
    // Zero stands for "not given" in these two fields, so it does not erase a known value.
    if (merged.node_type == 0) merged.node_type = old->node_type;
    if (merged.advert_timestamp == 0) merged.advert_timestamp = old->advert_timestamp;
    *old = merged;
}

namespace {

// A candidate for resolve: a key with the name to match and to show.
struct Known {
    PubKey key;
    std::string name;
};

std::string upper(std::string s) {
    // The cast is needed because toupper is undefined for negative values, which a plain char can
    // hold in non-ASCII names.
    for (char &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool isHexText(const std::string &s) {
    // The test for empty comes first because all_of is true on an empty range.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
    });
}

std::string describe(const Known &k) {
    std::string hex = toHexString(k.key.data(), 4);
    return k.name.empty() ? hex : k.name + " (" + hex + ")";
}

// Needs at least one match; resolve checks that before calling. Several matches throw, with each
// candidate listed by name and its first eight key digits.
PubKey pickOne(const std::vector<Known> &matches, const std::string &query) {
    if (matches.size() == 1) return matches[0].key;
    std::string list;
    for (const Known &k : matches) list += (list.empty() ? "" : ", ") + describe(k);
    throw CliError(EXIT_NOT_FOUND,
                   "\"" + query + "\" is ambiguous: " + list + "; give more of the key");
}

}  // namespace

// A session's name takes precedence; a session without one falls through to the heard list.
std::string IdDir::nameOf(const PubKey &key) const {
    for (const Session &s : sessions) {
        if (s.key == key && !s.name.empty()) return s.name;
    }
    for (const HeardRepeater &h : heard) {
        if (h.key == key) return h.name;
    }
    return "";
}

PubKey IdDir::resolve(const std::string &query) const {
    std::vector<Known> known;
    // Adds each key once, so a repeater that is both heard and in a session is not ambiguous with
    // itself.
    auto add = [&](const PubKey &key) {
        for (const Known &k : known) {
            if (k.key == key) return;
        }
        known.push_back({key, nameOf(key)});
    };
    for (const Session &s : sessions) add(s.key);
    for (const HeardRepeater &h : heard) add(h.key);

    if (query.empty()) {
        std::vector<Known> live;
        for (const Session &s : sessions) {
            if (s.logged_in) live.push_back({s.key, nameOf(s.key)});
        }
        if (live.size() == 1) return live[0].key;
        std::vector<Known> heard_list;
        for (const HeardRepeater &h : heard) heard_list.push_back({h.key, h.name});
        // The heard list decides only when nobody is logged in. Two live sessions are an error
        // even if just one repeater has been heard.
        if (live.empty() && heard_list.size() == 1) return heard_list[0].key;
        throw CliError(EXIT_USAGE, "name the repeater: " + std::to_string(live.size()) +
                                       " sessions and " + std::to_string(heard_list.size()) +
                                       " heard repeaters to choose from");
    }
    // A full key is taken as given, without a lookup, so it also reaches a repeater that was never
    // heard.
    if (query.size() == 2 * mesh::PUB_KEY_BYTES && isHexText(query)) {
        return keyFromHex(query, "repeater");
    }
    std::vector<Known> exact, folded, prefixed;
    for (const Known &k : known) {
        if (k.name == query) exact.push_back(k);
        if (upper(k.name) == upper(query)) folded.push_back(k);
        // The query is raised to capitals to compare with the output of toHexString, and a match
        // must begin at position 0. An odd number of digits works too, such as "A1B".
        if (isHexText(query) &&
            toHexString(k.key.data(), k.key.size()).rfind(upper(query), 0) == 0) {
            prefixed.push_back(k);
        }
    }
    // The first group with a match decides. With query "ab", a repeater named "AB" wins over
    // another whose key starts with AB; two repeaters with the same exact name are reported as
    // ambiguous, without trying the later groups.
    if (!exact.empty()) return pickOne(exact, query);
    if (!folded.empty()) return pickOne(folded, query);
    if (!prefixed.empty()) return pickOne(prefixed, query);
    throw CliError(EXIT_NOT_FOUND, "no repeater named or keyed \"" + query +
                                       "\" has been heard; run 'scan' or 'discover' first");
}

namespace {

// JSON has no NaN, so an unknown value is written as null; open() skips it and the field keeps its
// NaN default.
json optionalNumber(float v) {
    return std::isnan(v) ? json(nullptr) : json(v);
}

}  // namespace

void IdDir::saveHeard() const {
    json list = json::array();
    for (const HeardRepeater &h : heard) {
        json e = {{"key", keyHex(h.key)},     {"name", h.name},
                  {"node_type", h.node_type}, {"has_position", h.has_position},
                  {"lat_e6", h.lat_e6},       {"lon_e6", h.lon_e6},
                  {"snr_db", h.snr_db},       {"rssi_dbm", optionalNumber(h.rssi_dbm)},
                  {"path_len", h.path_len},   {"path", toHexString(h.path.data(), h.path.size())},
                  {"heard_at", h.heard_at},   {"advert_timestamp", h.advert_timestamp}};
        list.push_back(e);
    }
    json doc = {{"repeaters", list}};
    writeFileAtomic(file(HEARD_FILE), doc.dump(2) + "\n", PLAIN_FILE_MODE);
}

void IdDir::saveSessions() const {
    json list = json::array();
    for (const Session &s : sessions) {
        // The secret is written only for a live login, so saving after a logout removes it from
        // the file. last_timestamp is stored in either case, as later requests must stay above it.
        json e = {{"key", keyHex(s.key)},
                  {"name", s.name},
                  {"logged_in", s.logged_in},
                  {"secret", s.logged_in ? toHexString(s.secret.data(), s.secret.size()) : ""},
                  {"permissions", s.permissions},
                  {"is_admin", s.is_admin},
                  {"route_len", s.route_len},
                  {"route", toHexString(s.route.data(), s.route.size())},
                  {"last_timestamp", s.last_timestamp},
                  {"login_at", s.login_at},
                  {"server_time", s.server_time}};
        list.push_back(e);
    }
    json doc = {{"sessions", list}};
    writeFileAtomic(file(SESSIONS_FILE), doc.dump(2) + "\n", SECRET_FILE_MODE);
}

}  // namespace meshcli
