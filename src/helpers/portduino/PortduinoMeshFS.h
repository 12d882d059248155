#pragma once

#include <sys/types.h>

#include <FS.h>

// The node's file system: the platform's, rooted in the same host directory, plus parent
// directory creation on open and an erase of everything below the root.
//
// Files the node rewrites as a whole (preferences, identity, region table, access list) are
// written through openForReplace(), so a crash or kill at any moment leaves either the old
// or the new content, never a torn file.
class PortduinoMeshFS : public fs::FS {
  public:
    // Takes the platform's mount point (the pointer, not a copy). False, with a log line,
    // when the platform has mounted nothing.
    bool begin();

    // Own mount point, or the platform's before begin().
    const char *root() const;

    // With `create` and a writing mode, missing parent directories of path are made first.
    fs::File open(const char *path, const char *mode = "r", bool create = false) override;

    // Starts replacing path as a whole: missing parent directories are made and the returned
    // file is a new temporary beside path, created with `perm`. Its close() puts it in place
    // (fsync, rename, fsync of the directory) and is true only when all of that succeeded;
    // a file dropped without close(), or whose writes failed, leaves path as it was.
    fs::File openForReplace(const char *path, mode_t perm = 0600);

    // At start-up: removes what replacements of the node's own files left behind when the
    // process died before their close() (only names of exactly that pattern); the count.
    int removeStaleTemporaries();

    // Removes everything below the root, the root itself stays. Stops at the first entry
    // that cannot be removed; true when the walk finished.
    bool format();

  private:
    void makeParents(const char *path);
};

// The process-wide instance.
extern PortduinoMeshFS MeshFS;
