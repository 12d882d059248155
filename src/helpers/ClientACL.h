#pragma once

#include <cstddef>
#include <cstdint>

#include "Identity.h"
#include "Packet.h"

class PortduinoMeshFS;

// Roles live in bits 0-1 of a client's permissions; bits 2-7 are carried as set.
constexpr uint8_t PERM_ACL_ROLE_MASK = 3;
constexpr uint8_t PERM_ACL_GUEST = 0;
constexpr uint8_t PERM_ACL_ADMIN = 3;

// One access-list entry: a client that logged in, or was granted a role by command.
struct ClientInfo {
    mesh::Identity id;
    uint8_t permissions = 0;
    // Path length byte of the known route to the client; OUT_PATH_UNKNOWN: none.
    uint8_t out_path_len = 0;
    uint8_t out_path[mesh::MAX_PATH_BYTES] = {};
    uint8_t shared_secret[mesh::SECRET_BYTES] = {};
    // Replay guard: the newest sender timestamp accepted. Not persisted.
    uint32_t last_timestamp = 0;
    // Wall-clock seconds of the last login, request or route update; eviction picks the
    // oldest.
    uint32_t last_activity = 0;
    // Used by other kinds of node; the repeater only carries sync_since through the file.
    union {
        struct {
            uint32_t sync_since;
            uint32_t pending_ack;
            uint32_t push_post_timestamp;
            uint64_t ack_timeout;
            uint8_t push_failures;
        } room;
    } extra = {};

    static constexpr uint8_t OUT_PATH_UNKNOWN = 0xFF;

    bool isAdmin() const { return (permissions & PERM_ACL_ROLE_MASK) == PERM_ACL_ADMIN; }
};

static_assert(sizeof(ClientInfo::extra) == 32, "extra is a 32-byte union");

// Decides which entries save() writes.
class ClientFilter {
  public:
    virtual bool keep(const ClientInfo &client) = 0;
};

// The clients of this node, at most MAX_CLIENTS, packed in entries 0 .. num_clients - 1 in
// insertion order. Persisted in "/s_contacts" (guests excepted); only the key, permissions,
// sync_since and the route survive a restart.
class ClientACL {
  public:
    static constexpr int MAX_CLIENTS = 20;
    static constexpr const char *FILE_PATH = "/s_contacts";
    // Key 32, permissions 1, sync_since 4, reserved 2, route length 1, route 64, secret 32.
    static constexpr size_t RECORD_BYTES = 136;

    ClientACL() = default;

    // Replaces the list by the file's records. The stored secrets are not trusted: each is
    // agreed anew between self_id and the client's key. A missing file gives an empty list.
    void load(PortduinoMeshFS *fs, const mesh::LocalIdentity &self_id);
    // Rewrites the file with every entry whose permissions byte is not 0 and that `filter`
    // keeps (all, without one). The old file is replaced only by a complete new one; false
    // when that did not happen.
    bool save(PortduinoMeshFS *fs, ClientFilter *filter = nullptr);

    // First entry whose key starts with the key_len bytes of pubkey, or null.
    ClientInfo *getClient(const uint8_t *pubkey, int key_len);
    // The entry of `id`, made when missing, evicting the least recently active
    // non-administrator when the list is full (slot MAX_CLIENTS - 1 when all are
    // administrators). A new entry has init_perms, no route and everything else zero.
    ClientInfo *putClient(const mesh::Identity &id, uint8_t init_perms);
    // A non-zero role in perms grants perms to the full 32-byte key (false for a shorter
    // one); role 0 removes the first entry matching the key_len-byte prefix (false when
    // there is none).
    bool applyPermissions(const mesh::LocalIdentity &self_id, const uint8_t *pubkey, int key_len,
                          uint8_t perms);

    int getNumClients() const { return num_clients; }
    // idx must be below getNumClients().
    ClientInfo *getClientByIdx(int idx) { return &clients[idx]; }

  private:
    PortduinoMeshFS *_fs = nullptr;
    ClientInfo clients[MAX_CLIENTS];
    int num_clients = 0;
};
