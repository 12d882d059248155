/*
 * Runs a repeater node on top of the mesh core, which calls the protected hooks here for received
 * packets, forwarding decisions and delays. Text commands take another way in: handleCommand
 * serves the command interpreter, which reaches back into the node through the CommonCLICallbacks
 * overrides. Both sides share one set of preferences, one access list and one region map, so a
 * setting changed by command is what the hooks read at their next call. Nothing here takes a lock,
 * so packets, commands and loop belong on one thread. begin supplies the file system and comes
 * before loop.
 */
#pragma once

#include <Print.h>

#include <cstdint>

#include "AdvertDataHelpers.h"
#include "CayenneLPP.h"
#include "ClientACL.h"
#include "CommonCLI.h"
#include "Mesh.h"
#include "NodePrefs.h"
#include "RadioControl.h"
#include "RateLimiter.h"
#include "RegionMap.h"
#include "RepeaterRequests.h"
#include "SensorManager.h"
#include "SimpleMeshTables.h"
#include "StaticPoolPacketManager.h"
#include "TransportKeyStore.h"

// Declared only by name, since this header handles it through pointers and needs no definition.
class PortduinoMeshFS;

// One directly heard repeater; heard_timestamp 0 marks an empty entry.
struct NeighbourInfo {
    mesh::Identity id;
    uint32_t advert_timestamp = 0;
    uint32_t heard_timestamp = 0;
    // Eight bits in quarter steps cover -32 to +31.75 dB; a reading of 6.25 dB is held as 25.
    int8_t snr = 0;  // quarter dB
};

constexpr int MAX_NEIGHBOURS = 50;
constexpr int REPLY_DATA_BYTES = mesh::MAX_PAYLOAD_BYTES;

#pragma pack(push, 1)
// The status record sent to clients, little-endian and packed.
struct RepeaterStats {
    uint16_t batt_milli_volts;
    uint16_t curr_tx_queue_len;
    int16_t noise_floor;
    int16_t last_rssi;
    uint32_t n_packets_recv;
    uint32_t n_packets_sent;
    uint32_t total_air_time_secs;
    uint32_t total_up_time_secs;
    // Fields declared on one line are still laid out left to right, so the flood count goes ahead
    // of the direct count. Swapping the names would change the record that clients decode.
    uint32_t n_sent_flood, n_sent_direct;
    uint32_t n_recv_flood, n_recv_direct;
    uint16_t err_events;
    int16_t last_snr;  // quarter dB
    uint16_t n_direct_dups, n_flood_dups;
    uint32_t total_rx_air_time_secs;
    uint32_t n_recv_errors;
};
#pragma pack(pop)
// Four 16-bit fields make 8 bytes, the next eight 32-bit counters bring it to 40, four more 16-bit
// fields to 48 and the last two counters to 56. Adding or widening a field stops the build here,
// before clients can receive a layout they don't expect.
static_assert(sizeof(RepeaterStats) == 56, "the status record is 56 bytes on the air");

// The repeater node: forwarding policy, adverts and neighbours, logins and the access list,
// client requests, remote and local commands, discovery, the packet log and statistics.
// The node's packet pool, a base ahead of mesh::Mesh so that it exists before the core that
// is built on it.
struct RepeaterPacketPool {
    StaticPoolPacketManager packet_pool{32};
};

// Bases are built in the order listed and destroyed in reverse, so the pool must stay first: it
// then also outlives the core that uses its packets. Private inheritance keeps the pool out of the
// node's public interface.
class MyMesh : private RepeaterPacketPool, public mesh::Mesh, public CommonCLICallbacks {
  public:
    MyMesh(mesh::MainBoard &board, mesh::Radio &radio, mesh::MillisecondClock &ms, mesh::RNG &rng,
           mesh::RTCClock &rtc, SimpleMeshTables &tables, RadioControl &radio_ctl,
           SensorManager &sensors);
    // Copying is ruled out because members such as recv_pkt_region and load_stack hold pointers to
    // region entries, and a copy would keep pointing at the original's.
    MyMesh(const MyMesh &) = delete;
    MyMesh &operator=(const MyMesh &) = delete;

    void begin(PortduinoMeshFS *fs);
    void loop();
    // reply holds reply_size bytes (at least 160).
    void handleCommand(uint32_t sender_timestamp, char *command, char *reply,
                       size_t reply_size = CommonCLI::REPLY_SIZE);
    // Hands out the live preferences, not a copy. A write through this pointer affects the getters
    // below at once, but reaches storage only through a save.
    NodePrefs *getNodePrefs() { return &_prefs; }
    bool hasPendingWork() const;
    void sendNodeDiscoverReq();
    // Where "get acl" and "log" print: the console port.
    void setConsole(Print *console) { _console = console; }

    // Accessors for the program's tests.
    const NeighbourInfo *getNeighbours() const { return neighbours; }
    ClientACL &getACL() { return acl; }
    RegionMap &getRegionMap() { return region_map; }
    uint64_t getUptimeMillis() const { return uptime_millis; }

    // CommonCLICallbacks
    bool savePrefs() override;
    const char *getFirmwareVer() override { return "v1.17.1"; }
    const char *getBuildDate() override { return "14 Aug 2026"; }
    const char *getRole() override { return "repeater"; }
    bool formatFileSystem() override;
    void sendSelfAdvertisement(int delay_millis, bool flood) override;
    void updateAdvertTimer() override;
    void updateFloodAdvertTimer() override;
    void setLoggingOn(bool enable) override { _logging = enable; }
    void eraseLogFile() override;
    void dumpLogFile() override;
    // Changes the radio alone and leaves _prefs as it was, so the caller has to store the new
    // power if it is to be kept.
    void setTxPower(int8_t power_dbm) override { _radio_ctl->setTxPower(power_dbm); }
    // No size is passed to the format methods, so the caller must supply a buffer with room for
    // the whole text.
    void formatNeighborsReply(char *reply) override;
    void removeNeighbor(const uint8_t *pubkey, int key_len) override;
    void formatStatsReply(char *reply) override;
    void formatRadioStatsReply(char *reply) override;
    void formatPacketStatsReply(char *reply) override;
    mesh::LocalIdentity &getSelfId() override { return self_id; }
    bool saveIdentity(const mesh::LocalIdentity &new_id) override;
    void clearStats() override;
    void applyTempRadioParams(float freq, float bw, uint8_t sf, uint8_t cr,
                              int timeout_mins) override;
    void startRegionsLoad() override;
    bool saveRegions() override;
    void onDefaultRegionChanged(const RegionEntry *region) override;
    bool setRxBoostedGain(bool enable) override { return _radio_ctl->setRxBoostedGainMode(enable); }

  protected:
    // Dispatcher and mesh hooks
    mesh::DispatcherAction onRecvPacket(mesh::Packet *packet) override;
    bool allowPacketForward(const mesh::Packet *packet) override;
    uint32_t getRetransmitDelay(const mesh::Packet *packet) override;
    uint32_t getDirectRetransmitDelay(const mesh::Packet *packet) override;
    int calcRxDelay(float score, uint32_t air_time) const override;
    float getAirtimeBudgetFactor() const override { return _prefs.airtime_factor; }
    int getInterferenceThreshold() const override { return _prefs.interference_threshold; }
    bool getCADEnabled() const override { return _prefs.cad_enabled != 0; }
    // The preference counts steps of 4000: a stored 3 returns 12000, and 0 returns 0.
    int getAGCResetInterval() const override { return int(_prefs.agc_reset_interval) * 4000; }
    uint8_t getExtraAckTransmitCount() const override { return _prefs.multi_acks; }

    void logRxRaw(float snr, float rssi, const uint8_t raw[], int len) override;
    void logRx(mesh::Packet *packet, int len, float score) override;
    void logTx(mesh::Packet *packet, int len) override;
    void logTxFail(mesh::Packet *packet, int len) override;
    const char *getLogDateTime() override;

    void onAdvertRecv(mesh::Packet *packet, const mesh::Identity &id, uint32_t timestamp,
                      const uint8_t *app_data, size_t app_data_len) override;
    void onAnonDataRecv(mesh::Packet *packet, const uint8_t *secret, const mesh::Identity &sender,
                        uint8_t *data, size_t len) override;
    // Several clients can share a hash, so a search may give more than one match. The peer_idx and
    // sender_idx of the following hooks refer to the latest search, not directly to places in the
    // access list.
    int searchPeersByHash(const uint8_t *hash) override;
    void getPeerSharedSecret(uint8_t *dest_secret, int peer_idx) override;
    void onPeerDataRecv(mesh::Packet *packet, uint8_t type, int sender_idx, const uint8_t *secret,
                        uint8_t *data, size_t len) override;
    bool onPeerPathRecv(mesh::Packet *packet, int sender_idx, const uint8_t *secret, uint8_t *path,
                        uint8_t path_len, uint8_t extra_type, uint8_t *extra,
                        uint8_t extra_len) override;
    void onControlDataRecv(mesh::Packet *packet) override;

  public:
    // Forwarding helpers, public for the program's tests.
    static const uint8_t max_loop_minimal[4];
    static const uint8_t max_loop_moderate[4];
    static const uint8_t max_loop_strict[4];
    // An array parameter loses its length, so max_counters must point to a table of four entries
    // like the ones above.
    bool isLooped(const mesh::Packet *packet, const uint8_t max_counters[]) const;
    void sendFloodScoped(const TransportKey &scope, mesh::Packet *packet, uint32_t delay_millis,
                         uint8_t path_hash_size);
    void sendFloodReply(mesh::Packet *packet, uint32_t delay_millis, uint8_t path_hash_size);
    void putNeighbour(const mesh::Identity &id, uint32_t timestamp, float snr);
    mesh::Packet *createSelfAdvert();
    const RegionEntry *getRecvPacketRegion() const { return recv_pkt_region; }

  private:
    uint8_t handleLoginReq(const mesh::Identity &sender, const uint8_t *secret,
                           uint32_t sender_timestamp, const uint8_t *data, bool is_flood);
    uint8_t handleAnonRegionsReq(const mesh::Identity &sender, uint32_t sender_timestamp,
                                 const uint8_t *data);
    uint8_t handleAnonOwnerReq(const mesh::Identity &sender, uint32_t sender_timestamp,
                               const uint8_t *data);
    uint8_t handleAnonClockReq(const mesh::Identity &sender, uint32_t sender_timestamp,
                               const uint8_t *data);
    // The common start of the three anonymous queries: rate limit and the supplied route.
    bool acceptAnonQuery(const uint8_t *data);
    int handleRequest(ClientInfo *sender, uint32_t sender_timestamp, const uint8_t *payload,
                      size_t payload_len);
    void sendToClient(ClientInfo *client, mesh::Packet *packet, uint32_t delay_millis,
                      uint8_t path_hash_size);
    void handleRegionLoadLine(char *line, char *reply);
    void logLine(const char *event, const mesh::Packet *packet, int len, const char *extra);
    void markContactsDirty();

    mesh::MainBoard *_board;
    SimpleMeshTables *_seen;  // the mesh's seen table, whose duplicate counts the stats report
    RadioControl *_radio_ctl;
    SensorManager *_sensors;
    Print *_console;

    // Forwarding and regions
    TransportKeyStore key_store;
    RegionMap region_map;
    // A second map lets a region load spread over several command lines be built up apart from
    // region_map, which forwarding goes on using meanwhile.
    RegionMap temp_map;
    RegionEntry *recv_pkt_region;
    TransportKey default_scope;

    // Neighbours and adverts
    NeighbourInfo neighbours[MAX_NEIGHBOURS];
    unsigned long next_local_advert;
    unsigned long next_flood_advert;

    // Logins and requests
    ClientACL acl;
    // Discovery and anonymous queries have separate limiters, so a burst of one doesn't use up the
    // allowance of the other.
    RateLimiter discover_limiter;
    RateLimiter anon_limiter;
    // Shared by the request handlers, so a reply must be turned into a packet before the next
    // request is handled. The extra byte leaves room for a terminating null after a text of full
    // payload length.
    uint8_t reply_data[REPLY_DATA_BYTES + 1];
    uint8_t reply_path[mesh::MAX_PATH_BYTES];
    uint8_t reply_path_len;
    // Sized for the whole access list, so a search in which every client matches still fits.
    int matching_peer_indexes[ClientACL::MAX_CLIENTS];
    unsigned long dirty_contacts_expiry;
    CayenneLPP telemetry;

    // Life cycle
    PortduinoMeshFS *_fs;
    // Kept at 32 bits so that an unsigned difference survives the clock's wrap after about 49.7
    // days: from 4294967290 to 10 gives 16. The 64-bit total below can add such steps without
    // wrapping itself.
    uint32_t last_millis;
    uint64_t uptime_millis;
    NodePrefs _prefs;
    // Members are built in declaration order, so keeping this after region_map, acl and _prefs
    // means they already exist when the interpreter is constructed.
    CommonCLI _cli;
    RegionEntry *load_stack[8];
    bool region_load_active;
    uint32_t pending_discover_tag;
    unsigned long pending_discover_until;
    unsigned long set_radio_at;
    unsigned long revert_radio_at;
    float pending_freq, pending_bw;
    uint8_t pending_sf, pending_cr;

    bool _logging;
    char _log_time[32];
};
