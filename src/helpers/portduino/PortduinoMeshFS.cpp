/*
 * Wraps the platform file system under the same mount point, adding parent creation before writes,
 * start-up cleanup and erasing. begin() adopts the platform's mount point; root() asks the
 * platform until then, so format() can find the directory either way.
 */
#include "PortduinoMeshFS.h"

#include <climits>
#include <cstring>

#include <Arduino.h>

PortduinoMeshFS MeshFS;

bool PortduinoMeshFS::begin() {
    const char *mp = PortduinoFS.mountpoint();
    if (mp == nullptr) {
        log_e("MeshFS: Portduino has mounted no file system");
        return false;
    }
    mountpoint(mp);
    return true;
}

const char *PortduinoMeshFS::root() const {
    return mountpoint() != nullptr ? mountpoint() : PortduinoFS.mountpoint();
}

void PortduinoMeshFS::makeParents(const char *path) {
    char prefix[PATH_MAX];
    size_t len = std::strlen(path);
    if (len >= sizeof(prefix)) return;  // the open that follows refuses it
    // Starting at 1 skips the leading slash, and the last component is never created:
    // "/identity/_main.id" makes only "/identity".
    for (size_t i = 1; i < len; i++) {
        if (path[i] != '/') continue;
        std::memcpy(prefix, path, i);
        prefix[i] = 0;
        if (!exists(prefix)) mkdir(prefix);
    }
}

fs::File PortduinoMeshFS::open(const char *path, const char *mode, bool create) {
    // Any mode not starting with 'r' counts as writing; "r+" therefore makes no directories.
    if (create && path != nullptr && path[0] == '/' && mode != nullptr && mode[0] != 'r') {
        makeParents(path);
    }
    return fs::FS::open(path, mode);
}

fs::File PortduinoMeshFS::openForReplace(const char *path, mode_t perm) {
    if (path != nullptr && path[0] == '/') makeParents(path);
    return openAtomic(path, perm);
}

// A path newly written through openForReplace() must join this list, or its leftovers stay after a
// crash.
int PortduinoMeshFS::removeStaleTemporaries() {
    // Every file the node replaces as a whole.
    static const char *const owned[] = {"/prefs.json", "/s_contacts", "/regions2",
                                        "/identity/_main.id"};
    int removed = 0;
    for (const char *path : owned) removed += removeStaleReplacements(path);
    return removed;
}

namespace {

void logRemoveFailure(const char *host_path, void *) {
    log_e("MeshFS: cannot remove %s", host_path);
}

}  // namespace

bool PortduinoMeshFS::format() {
    const char *r = root();
    if (r == nullptr) return false;
    return fs::removeBelow(r, logRemoveFailure);
}
