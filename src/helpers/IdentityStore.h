#pragma once

#include "Identity.h"

class PortduinoMeshFS;

// Keeps a node's key pair in "<dir>/<name>.id": the 32-byte public key, then the 64-byte
// private key, no header. A small value object, built where it is needed.
class IdentityStore {
  public:
    // `dir` starts with "/" and is not copied: it must outlive the store.
    IdentityStore(PortduinoMeshFS &fs, const char *dir) : _fs(fs), _dir(dir) {}

    // False, with `identity` untouched, when the file is missing or unreadable. A file of
    // fewer than 96 bytes also gives false, but the bytes read are already in `identity`.
    // Bytes after the first 96 are ignored.
    bool load(const char *name, mesh::LocalIdentity &identity);
    // load(), and the pair must hold together: the public key follows from the private key. A
    // complete file that fails is renamed to "<dir>/<name>.damaged" (a message names both) and
    // false is returned, so the caller makes a new identity as for a missing file; the old
    // bytes stay on disk for whoever wants to look at them.
    bool loadValid(const char *name, mesh::LocalIdentity &identity);
    // Replaces the file as a whole: until the new one is complete on disk the old one stays.
    // False when it could not be written completely.
    bool save(const char *name, const mesh::LocalIdentity &identity);

  private:
    static constexpr int PATH_BYTES = 40;
    // False when "<dir>/<name>.id" does not fit in PATH_BYTES.
    bool makePath(char *path, const char *name) const;

    PortduinoMeshFS &_fs;
    const char *_dir;
};
