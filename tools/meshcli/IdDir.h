#pragma once

// The client's directory: its identity, the repeaters it has heard and its sessions, so that
// one-shot calls can name a repeater heard earlier and reuse a login.
//
//   identity       96 bytes, public key then private key; mode 0600
//   heard.json     repeaters heard in adverts or discovery answers
//   sessions.json  per repeater: shared secret, role, route, request counter; mode 0600
//
// Files are replaced atomically (written beside, then renamed), so a client killed half-way
// leaves the previous version.

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Identity.h"
#include "RepeaterProtocol.h"
#include "Tilvar.h"

namespace meshcli {

using PubKey = std::array<uint8_t, mesh::PUB_KEY_BYTES>;

constexpr uint8_t ROUTE_UNKNOWN = 0xFF;

struct HeardRepeater {
    PubKey key{};
    std::string name;
    uint8_t node_type = 0;
    bool has_position = false;
    int32_t lat_e6 = 0;
    int32_t lon_e6 = 0;
    float snr_db = 0;
    // NaN when unknown: a discovery answer carries no RSSI.
    float rssi_dbm = std::numeric_limits<float>::quiet_NaN();
    // The path length byte and hashes the advert came by: the route from the repeater to
    // us. ROUTE_UNKNOWN when only a discovery answer was heard (always zero hops).
    uint8_t path_len = 0;
    Bytes path;
    uint32_t heard_at = 0;
    uint32_t advert_timestamp = 0;
};

struct Session {
    PubKey key{};
    std::string name;
    std::array<uint8_t, mesh::SECRET_BYTES> secret{};
    bool logged_in = false;
    uint8_t permissions = 0;
    bool is_admin = false;
    // Route to the repeater as a path length byte and hashes, from its path return;
    // ROUTE_UNKNOWN: send by flood.
    uint8_t route_len = ROUTE_UNKNOWN;
    Bytes route;
    // The newest timestamp this client has sent the repeater; the next must be above it.
    uint32_t last_timestamp = 0;
    uint32_t login_at = 0;
    uint32_t server_time = 0;
};

class IdDir {
  public:
    explicit IdDir(std::string path);

    const std::string &path() const { return _path; }

    // Creates the directory (mode 0700) when missing, then reads heard.json and
    // sessions.json. Throws CliError when a file is unreadable or malformed.
    void open();

    // The stored identity, or a new one from rng written with mode 0600.
    mesh::LocalIdentity loadOrCreateIdentity(mesh::RNG &rng);
    // The stored identity only; false when there is none yet.
    bool loadIdentity(mesh::LocalIdentity &id) const;

    std::vector<HeardRepeater> heard;
    std::vector<Session> sessions;

    HeardRepeater *findHeard(const PubKey &key);
    Session *findSession(const PubKey &key);
    // Adds or refreshes a heard repeater. A name, position or route already known is kept
    // when the new hearing does not carry one; a longer route does not replace a shorter one
    // heard in the last 10 minutes.
    void rememberHeard(const HeardRepeater &h);
    Session &sessionFor(const PubKey &key);

    // The repeater a user means: a full 64-digit key, a name (exact, then ignoring case) or a
    // key prefix in hex, among the repeaters heard and the sessions. An empty query means the
    // only logged-in session, else the only repeater heard. Throws CliError (not found,
    // ambiguous).
    PubKey resolve(const std::string &query) const;
    // The name known for a key, or "".
    std::string nameOf(const PubKey &key) const;

    void saveHeard() const;
    void saveSessions() const;

    std::string file(const char *name) const { return _path + "/" + name; }

  private:
    std::string _path;
};

// Writes content to path through a temporary file with the given mode, then renames it.
void writeFileAtomic(const std::string &path, const std::string &content, unsigned mode);

}  // namespace meshcli
