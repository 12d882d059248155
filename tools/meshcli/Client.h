#pragma once

// The client station and its commands. Each command resolves the repeater, sends one request
// and runs the station until the matching answer arrives or the time-out passes, then prints
// the result (labelled text, or JSON) and records what it learned in the identity directory.
// Failures are thrown as CliError.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "ArduinoHelpers.h"
#include "ClientMesh.h"
#include "GetrandomRNG.h"
#include "IdDir.h"
#include "PortduinoRTCClock.h"
#include "RadioStation.h"
#include "RoundTrip.h"
#include "Render.h"
#include "SimpleMeshTables.h"
#include "StaticPoolPacketManager.h"

namespace meshcli {

struct ClientOptions {
    RadioSettings radio;
    bool node_id_given = false;
    std::string id_dir;
    // Seconds to wait for an answer; 0 (not given): DEFAULT_TIMEOUT_S, or two round trips
    // along the route (one with attempts 1) when that takes longer, so that a far repeater
    // gets a send and a resend that can each be answered.
    double timeout_s = 0;
    // Sends per request within the time-out: a frame lost to a collision, or sent while the
    // repeater was transmitting, is sent again.
    int attempts = 3;
    // One JSON document per line on standard output.
    bool json = false;
    bool verbose = false;
};

constexpr double DEFAULT_TIMEOUT_S = 6.0;

// Station node numbers derived from an identity fall in this range, clear of the small
// numbers simulations give their repeaters.
constexpr int DERIVED_NODE_ID_BASE = 100000;
constexpr int DERIVED_NODE_ID_SPAN = 900000;
int deriveNodeId(const uint8_t *pub_key);

// Set by SIGINT; the running command stops with "interrupted".
void requestInterrupt();
// True once after an interrupt that no command has taken.
bool consumeInterrupt();

class Client : private ClientMesh::Listener {
  public:
    Client(ClientOptions options, std::ostream &out, std::ostream &err);
    ~Client();

    // Reads the identity directory, creating the identity when there is none. No radio.
    void open();
    ClientOptions &options() { return _opt; }

    void scan(double seconds, bool all);
    void login(const std::string &target, const std::string &password);
    void logout(const std::string &target);
    void status(const std::string &target);
    void telemetry(const std::string &target);
    void neighbours(const std::string &target, int count, int offset, int order, int prefix_len);
    void acl(const std::string &target);
    void owner(const std::string &target, bool full);
    void clock(const std::string &target);
    void regions(const std::string &target);
    // Runs a command line; with verify, a "set KEY VALUE" line is followed by "get KEY" and
    // the value read back is compared with the one set.
    void command(const std::string &target, const std::string &text, bool verify = false);
    void discover(double seconds, bool prefix_only, uint32_t since);
    void advert(const std::string &name, bool flood);
    void showHeard();
    void showSessions();
    void showId();

    // Keeps the station running (hearing adverts, sending what is queued) for at most
    // max_ms, returning early when woken (velk_wake). Only once the radio is up.
    void serve(uint32_t max_ms);
    // Joins the ether and starts the station now (commands do it when they need it).
    void start() { ensureRadio(); }
    // First 4 key bytes in hex.
    std::string keyPrefix() const;
    // Lets queued packets go out, for at most a few seconds, before the process ends.
    void finish();

  private:
    struct Wait {
        enum Kind { NONE, LOGIN, ECHO, TEXT } kind = NONE;
        int peer = -1;
        // Every attempt's timestamp, or acknowledgement code: an answer to any of them counts.
        std::vector<uint32_t> echoes;
        std::vector<uint32_t> ack_codes;
        bool acked = false;
        uint64_t acked_at = 0;
        bool done = false;
        Bytes data;
    };
    struct Route {
        bool known = false;
        uint8_t len = 0;  // path length byte
        Bytes path;
    };
    // What one command line brought back.
    struct CommandOutcome {
        bool acked = false;
        bool replied = false;
        std::string reply;
    };
    struct Target {
        PubKey key;
        std::string name;
        int peer = -1;
    };

    // ClientMesh::Listener
    void onAdvert(const ClientMesh::Advert &a) override;
    void onResponse(int peer, const uint8_t *data, size_t len) override;
    void onRoute(int peer, const uint8_t *path, uint8_t path_len) override;
    void onText(int peer, const uint8_t *data, size_t len) override;
    void onAck(uint32_t code) override;
    void onControl(const mesh::Packet &packet, float snr_db) override;

    void ensureRadio();
    // Resolves the repeater, then starts the radio and makes it a peer.
    Target target(const std::string &query);
    Session &requireSession(const Target &t);
    uint32_t nextTimestamp(Session &s);
    Route routeTo(const PubKey &key);
    static Route reversed(const Route &r);
    void sendToRepeater(mesh::Packet *packet, const Session &s);
    // Runs the station until done() holds or the deadline (dispatcher milliseconds) passes.
    void pump(const std::function<bool()> &done, uint64_t deadline_ms);
    uint64_t nowMs();
    // The time-out in force for the running request (see ClientOptions::timeout_s).
    uint64_t timeoutMs() const { return _timeout_ms; }
    uint64_t timeoutFor(const RoundTrip &trip) const;
    // Before the first frame of a request: listens until nothing has been heard for a frame
    // and a flood's longest relay wait (at most CLEAR_CHANNEL_MAX_MS). A station that has
    // just joined cannot hear a frame already on air, nor know of the relays of the last
    // call's flood still under way; talking into them loses the request at the repeaters.
    void waitClearChannel();
    // Keeps the moment of the last frame heard (pump and serve).
    void noteHeard();
    // Sends with send(attempt), which returns the frame's length, and runs the station until
    // done(), sending again when an attempt's window passes without done() or progress().
    // The window follows the route (hops and airtime, RoundTrip) so that a resend never goes
    // out while the answer to an earlier attempt can still be on its way.
    void exchange(const std::function<size_t(int)> &send, const std::function<bool()> &done,
                  int hops, bool flood, size_t reply_bytes,
                  const std::function<bool()> &progress = nullptr);
    // Relays between us and the repeater, as far as we know (0 when unknown).
    int knownHops(const PubKey &key) const;
    // Heard without a relay in between (a zero-hop advert or a discovery answer).
    bool heardAsNeighbour(const PubKey &key) const;
    // Until nothing has been heard for quiet_ms, at most max_ms.
    void waitQuiet(uint64_t quiet_ms, uint64_t max_ms);
    // Hops and whether requests to the repeater go by flood (no route learned yet).
    int sessionHops(const Session &s, bool &flood) const;
    CommandOutcome runCommandLine(const Target &t, const std::string &text);
    std::string timeoutText() const;
    std::string describe(const Target &t) const;
    // Sends a logged-in request and returns the reply content after the echoed timestamp.
    Bytes request(const Target &t, uint8_t type, const Bytes &params);
    // Sends an anonymous query along a direct route and returns the decoded reply's bytes.
    Bytes anonQuery(const Target &t, uint8_t kind);
    void emit(const json &result, const std::string &text);
    json withRepeater(const Target &t, json result) const;
    void saveIfDirty();

    ClientOptions _opt;
    std::ostream &_out;
    std::ostream &_err;
    IdDir _dir;
    mesh::LocalIdentity _self;

    ArduinoMillis _ms;
    GetrandomRNG _rng;
    StdRNG _sim_rng;
    // Where the packets' random bytes come from (see ensureRadio).
    mesh::RNG *_packet_rng = &_rng;
    PortduinoRTCClock _rtc;
    SimpleMeshTables _tables;
    StaticPoolPacketManager _pool;
    RadioStation _station;
    std::unique_ptr<ClientMesh> _mesh;

    Wait _wait;
    uint64_t _timeout_ms = uint64_t(DEFAULT_TIMEOUT_S * 1000.0);
    uint64_t _frames_seen = 0;
    uint64_t _quiet_since_ms = 0;
    bool _heard_dirty = false;
    bool _sessions_dirty = false;
    // scan and discover collect here while they run
    bool _collect_adverts = false;
    bool _collect_all_types = false;
    std::vector<HeardRepeater> _scan_results;
    uint32_t _discover_tag = 0;
    struct Discovered {
        DiscoverResponse resp;
        float snr_db;
    };
    std::vector<Discovered> _discovered;
};

}  // namespace meshcli
