/*
 * Loads, verifies and replaces a key pair file on the node's file system. Callers that need a
 * usable pair go through loadValid(), which builds on load() and moves a mismatched file out of
 * the way; save() writes a replacement that takes effect only on close.
 */
#include "IdentityStore.h"

#include <cstdio>
#include <cstring>

#include <Arduino.h>
#include <crypto/Ed25519.h>

#include "portduino/PortduinoMeshFS.h"

bool IdentityStore::makePath(char *path, const char *name) const {
    // snprintf returns the length the full path needs, so a result of PATH_BYTES or more means it
    // was cut.
    int n = std::snprintf(path, PATH_BYTES, "%s/%s.id", _dir, name);
    return n > 0 && n < PATH_BYTES;
}

bool IdentityStore::load(const char *name, mesh::LocalIdentity &identity) {
    char path[PATH_BYTES];
    if (!makePath(path, name) || !_fs.exists(path)) return false;
    fs::File f = _fs.open(path, "r");
    if (!f) return false;
    bool ok = identity.readFrom(f);
    f.close();
    return ok;
}

bool IdentityStore::loadValid(const char *name, mesh::LocalIdentity &identity) {
    // Reads into a local copy, so the caller's identity changes only after the check has passed.
    mesh::LocalIdentity candidate;
    if (!load(name, candidate)) return false;
    uint8_t derived[mesh::PUB_KEY_BYTES];
    crypto::ed25519_derive_pub(derived, candidate.prv_key);
    if (std::memcmp(derived, candidate.pub_key, sizeof(derived)) == 0) {
        identity = candidate;
        return true;
    }
    char path[PATH_BYTES];
    char aside[PATH_BYTES + 8];
    // Cannot fail here, because load() has already built the same path.
    makePath(path, name);
    std::snprintf(aside, sizeof(aside), "%s/%s.damaged", _dir, name);
    if (_fs.rename(path, aside)) {
        log_e("IdentityStore: %s holds no valid key pair; moved aside to %s", path, aside);
    } else {
        log_e("IdentityStore: %s holds no valid key pair (could not move it aside)", path);
    }
    return false;
}

bool IdentityStore::save(const char *name, const mesh::LocalIdentity &identity) {
    char path[PATH_BYTES];
    if (!makePath(path, name)) return false;
    fs::File f = _fs.openForReplace(path);
    if (!f) return false;
    // A short write is not committed, so a half-written key pair can never replace a good one.
    if (!identity.writeTo(f)) return false;
    // Closing commits the new file, so its result decides whether the save succeeded.
    return f.close();
}
