#include "ClientACL.h"

#include <cstring>

#include "ByteOrder.h"
#include "portduino/PortduinoMeshFS.h"

using mesh::readLE32;
using mesh::writeLE32;

namespace {

constexpr size_t OFS_KEY = 0;
constexpr size_t OFS_PERMISSIONS = 32;
constexpr size_t OFS_SYNC_SINCE = 33;
constexpr size_t OFS_RESERVED = 37;
constexpr size_t OFS_OUT_PATH_LEN = 39;
constexpr size_t OFS_OUT_PATH = 40;
constexpr size_t OFS_SECRET = 104;
static_assert(OFS_SECRET + mesh::SECRET_BYTES == ClientACL::RECORD_BYTES);

}  // namespace

void ClientACL::load(PortduinoMeshFS *fs, const mesh::LocalIdentity &self_id) {
    _fs = fs;
    num_clients = 0;
    if (fs == nullptr || !fs->exists(FILE_PATH)) return;
    fs::File file = fs->open(FILE_PATH, "r");
    if (!file) return;

    uint8_t rec[RECORD_BYTES];
    // A short read ends the list: a partial last record is dropped, the others kept.
    while (num_clients < MAX_CLIENTS && file.read(rec, sizeof(rec)) == sizeof(rec)) {
        // A key listed twice would leave a shadow entry that revoking the first one
        // uncovers, still holding its old role; the first record is the one lookups use.
        if (getClient(&rec[OFS_KEY], mesh::PUB_KEY_BYTES) != nullptr) continue;

        ClientInfo &c = clients[num_clients];
        c = ClientInfo{};
        std::memcpy(c.id.pub_key, &rec[OFS_KEY], mesh::PUB_KEY_BYTES);
        c.permissions = rec[OFS_PERMISSIONS];
        c.extra.room.sync_since = readLE32(&rec[OFS_SYNC_SINCE]);
        // A route of a length no packet can carry is not one: replies would be lost, so
        // the client is reached by flood until it sends a route again.
        uint8_t path_len = rec[OFS_OUT_PATH_LEN];
        if (mesh::Packet::isValidPathLen(path_len)) {
            c.out_path_len = path_len;
            std::memcpy(c.out_path, &rec[OFS_OUT_PATH], mesh::MAX_PATH_BYTES);
        } else {
            c.out_path_len = ClientInfo::OUT_PATH_UNKNOWN;
        }
        // The file may be old or edited; the key agreement is what the peer will use.
        self_id.calcSharedSecret(c.shared_secret, c.id);
        num_clients++;
    }
    file.close();
}

bool ClientACL::save(PortduinoMeshFS *fs, ClientFilter *filter) {
    _fs = fs;
    if (fs == nullptr) return false;
    // Written beside the old file and renamed over it, created private: it holds the
    // clients' keys.
    fs::File file = fs->openForReplace(FILE_PATH, 0600);
    if (!file) return false;

    uint8_t rec[RECORD_BYTES];
    for (int i = 0; i < num_clients; i++) {
        const ClientInfo &c = clients[i];
        if (c.permissions == 0) continue;  // plain guests live in memory only
        if (filter != nullptr && !filter->keep(c)) continue;

        std::memcpy(&rec[OFS_KEY], c.id.pub_key, mesh::PUB_KEY_BYTES);
        rec[OFS_PERMISSIONS] = c.permissions;
        writeLE32(&rec[OFS_SYNC_SINCE], c.extra.room.sync_since);
        rec[OFS_RESERVED] = 0;
        rec[OFS_RESERVED + 1] = 0;
        rec[OFS_OUT_PATH_LEN] = c.out_path_len;
        std::memcpy(&rec[OFS_OUT_PATH], c.out_path, mesh::MAX_PATH_BYTES);
        std::memcpy(&rec[OFS_SECRET], c.shared_secret, mesh::SECRET_BYTES);
        // A failed write leaves the old file in place: dropping the temporary is the
        // only safe outcome.
        if (file.write(rec, sizeof(rec)) != sizeof(rec)) return false;
    }
    return file.close();
}

ClientInfo *ClientACL::getClient(const uint8_t *pubkey, int key_len) {
    // Longer than a key, the bytes cannot be a prefix of one.
    if (key_len < 0 || key_len > mesh::PUB_KEY_BYTES) return nullptr;
    for (int i = 0; i < num_clients; i++) {
        if (std::memcmp(clients[i].id.pub_key, pubkey, size_t(key_len)) == 0) return &clients[i];
    }
    return nullptr;
}

ClientInfo *ClientACL::putClient(const mesh::Identity &id, uint8_t init_perms) {
    ClientInfo *c = getClient(id.pub_key, mesh::PUB_KEY_BYTES);
    if (c != nullptr) return c;

    if (num_clients < MAX_CLIENTS) {
        c = &clients[num_clients++];
    } else {
        c = &clients[MAX_CLIENTS - 1];
        bool found = false;
        uint32_t oldest = 0;
        for (int i = 0; i < num_clients; i++) {
            if (clients[i].isAdmin()) continue;
            if (!found || clients[i].last_activity < oldest) {
                found = true;
                oldest = clients[i].last_activity;
                c = &clients[i];
            }
        }
    }
    *c = ClientInfo{};
    c->permissions = init_perms;
    c->id = id;
    c->out_path_len = ClientInfo::OUT_PATH_UNKNOWN;
    return c;
}

bool ClientACL::applyPermissions(const mesh::LocalIdentity &self_id, const uint8_t *pubkey,
                                 int key_len, uint8_t perms) {
    if ((perms & PERM_ACL_ROLE_MASK) != PERM_ACL_GUEST) {
        // A role is bound to one exact key, never to whatever a prefix happens to match.
        if (key_len < mesh::PUB_KEY_BYTES) return false;
        ClientInfo *c = putClient(mesh::Identity(pubkey), 0);
        c->permissions = perms;
        self_id.calcSharedSecret(c->shared_secret, c->id);
        return true;
    }

    ClientInfo *c = getClient(pubkey, key_len);
    if (c == nullptr) return false;
    int idx = int(c - clients);
    for (int i = idx; i + 1 < num_clients; i++) clients[i] = clients[i + 1];
    num_clients--;
    return true;
}
