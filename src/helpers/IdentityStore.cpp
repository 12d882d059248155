#include "IdentityStore.h"

#include <cstdio>

#include "portduino/PortduinoMeshFS.h"

bool IdentityStore::makePath(char *path, const char *name) const {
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

bool IdentityStore::save(const char *name, const mesh::LocalIdentity &identity) {
    char path[PATH_BYTES];
    if (!makePath(path, name)) return false;
    fs::File f = _fs.openForReplace(path);
    if (!f) return false;
    // A short write is not committed, so a half-written key pair can never replace a good one.
    if (!identity.writeTo(f)) return false;
    return f.close();
}
