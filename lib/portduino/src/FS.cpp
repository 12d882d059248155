/*
 * Maps paths below a mount point to host paths and runs POSIX file calls on them. Each FS method
 * first goes through hostPath(), which refuses an unmounted system, a path that could climb out
 * and a result that does not fit. open() hands out a plain File; openAtomic() hands out one that
 * writes to a temporary, which File::close() renames over the target. Temporaries left by an
 * interrupted run are found again by their name pattern in removeStaleReplacements().
 * removeBelow() stands apart: it takes a host path and shares its callback with the tree walk
 * through two globals.
 */
#include <FS.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <Arduino.h>

fs::FS PortduinoFS;

namespace fs {

namespace {

// A path below the mount point: absolute, and no ".." component that could climb out of it.
bool isSafePath(const char *path) {
    if (path == nullptr || path[0] != '/') return false;
    for (const char *p = path; *p != '\0';) {
        while (*p == '/') p++;
        const char *end = p;
        while (*end != '\0' && *end != '/') end++;
        // Only a component of exactly two dots is refused: "/a/../b" fails here, while "/a..b"
        // passes.
        if (end - p == 2 && p[0] == '.' && p[1] == '.') return false;
        p = end;
    }
    return true;
}

// Parses a stdio mode into open(2) flags; false for anything but r, w and a.
bool modeFlags(const char *mode, int &flags) {
    if (mode == nullptr) return false;
    // One optional 'b' may follow the letter, so "rb" passes and "r+" is refused.
    if (mode[1] != '\0' && !(mode[1] == 'b' && mode[2] == '\0')) return false;
    switch (mode[0]) {
        case 'r':
            flags = O_RDONLY;
            return true;
        case 'w':
            flags = O_WRONLY | O_CREAT | O_TRUNC;
            return true;
        case 'a':
            flags = O_WRONLY | O_CREAT | O_APPEND;
            return true;
        default:
            return false;
    }
}

}  // namespace

bool FS::hostPath(const char *path, char *out, size_t out_len) const {
    if (_mountpoint == nullptr) {
        log_e("File system is not mounted");
        return false;
    }
    if (!isSafePath(path)) {
        log_e("File system: bad path %s", path == nullptr ? "(null)" : path);
        return false;
    }
    int n = std::snprintf(out, out_len, "%s%s", _mountpoint, path);
    // snprintf returns the length it needed, so a value of out_len or more means the path was cut.
    // It is refused, since a shortened path could name another file.
    return n > 0 && size_t(n) < out_len;
}

// Returns a File without a descriptor on every failure. "w" empties an existing file, "a" keeps it
// and writes at its end, and both create a missing one with mode 0600.
File FS::open(const char *path, const char *mode, bool create) {
    (void)create;
    File f;
    int flags = 0;
    if (!modeFlags(mode, flags)) {
        log_e("File system: unsupported open mode %s", mode == nullptr ? "(null)" : mode);
        return f;
    }
    char host[PATH_MAX];
    if (!hostPath(path, host, sizeof(host))) return f;
    int fd;
    do {
        fd = ::open(host, flags | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return f;
    struct stat st {};
    // Opening a directory read-only succeeds on POSIX, so the type is checked on the open
    // descriptor.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return f;
    }
    f._fd = fd;
    f._kind = (flags & O_ACCMODE) == O_RDONLY ? File::Kind::Read : File::Kind::Write;
    return f;
}

// Creates the temporary in the target's own directory, because a rename is atomic only within one
// file system. The target stays as it is until File::close() succeeds.
File FS::openAtomic(const char *path, mode_t perm) {
    File f;
    char host[PATH_MAX];
    if (!hostPath(path, host, sizeof(host))) return f;
    // hostPath() accepts only paths that start with '/', so a slash is always found.
    char *slash = std::strrchr(host, '/');
    const char *base = slash + 1;
    // Room for the temporary name's prefix and suffix inside NAME_MAX.
    if (*base == '\0' || std::strlen(base) > NAME_MAX - 32) return f;
    std::snprintf(f._target_name, sizeof(f._target_name), "%s", base);
    // When the only slash is the leading one, cutting the text there would leave an empty
    // directory name.
    if (slash == host) {
        f._dir_fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        *slash = '\0';
        f._dir_fd = ::open(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (f._dir_fd < 0) return f;
    static std::atomic<unsigned> counter{0};
    // Each attempt takes a new counter value, so a name that already exists is passed over. Errors
    // other than EEXIST and EINTR end the loop at once.
    for (int attempt = 0; attempt < 16 && f._fd < 0; attempt++) {
        std::snprintf(f._tmp_name, sizeof(f._tmp_name), ".%s.tmp-%ld-%u", base, long(getpid()),
                      counter++);
        f._fd = ::openat(f._dir_fd, f._tmp_name,
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, perm);
        if (f._fd < 0 && errno != EEXIST && errno != EINTR) break;
    }
    if (f._fd < 0) {
        ::close(f._dir_fd);
        // With _dir_fd cleared, the File's destructor does not take the abandon() path, which
        // would unlink a temporary this call never created.
        f._dir_fd = -1;
        return f;
    }
    f._kind = File::Kind::Write;
    return f;
}

namespace {

bool allDigits(const char *from, const char *to) {
    // An empty run is not a number, so ".prefs.tmp-812-" is not taken for a temporary.
    if (from == to) return false;
    for (const char *p = from; p < to; p++) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// Exactly the name openAtomic gives a temporary of `base`: ".<base>.tmp-<digits>-<digits>".
bool isReplacementOf(const char *name, const char *base) {
    if (name[0] != '.') return false;
    size_t base_len = std::strlen(base);
    if (std::strncmp(name + 1, base, base_len) != 0) return false;
    const char *rest = name + 1 + base_len;
    if (std::strncmp(rest, ".tmp-", 5) != 0) return false;
    rest += 5;
    const char *dash = std::strchr(rest, '-');
    if (dash == nullptr || !allDigits(rest, dash)) return false;
    return allDigits(dash + 1, dash + 1 + std::strlen(dash + 1));
}

}  // namespace

// Returns how many files were deleted, and 0 also when the directory cannot be read. The process
// number in the name is not compared, so call this only while no atomic write to the same path is
// unfinished.
int FS::removeStaleReplacements(const char *path) {
    char host[PATH_MAX];
    if (!hostPath(path, host, sizeof(host))) return 0;
    char *slash = std::strrchr(host, '/');
    const char *base = slash + 1;
    if (*base == '\0') return 0;
    // The copy is needed because host is cut below: for "/prefs", host[1] = '\0' would overwrite
    // the first letter of base.
    char base_copy[NAME_MAX + 1];
    std::snprintf(base_copy, sizeof(base_copy), "%s", base);
    if (slash == host) {
        host[1] = '\0';
    } else {
        *slash = '\0';
    }
    int dir_fd = ::open(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return 0;
    // On success the stream owns dir_fd and closedir() closes it; only the failure path closes it
    // by hand.
    DIR *dir = fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        return 0;
    }
    int removed = 0;
    while (dirent *e = readdir(dir)) {
        if (!isReplacementOf(e->d_name, base_copy)) continue;
        struct stat st {};
        // Only plain files: a directory or link of that name is not ours to touch.
        if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(dir_fd, e->d_name, 0) == 0) removed++;
    }
    closedir(dir);
    return removed;
}

// True for directories too. stat() follows links, so a link whose target is gone counts as absent.
bool FS::exists(const char *path) {
    char host[PATH_MAX];
    struct stat st {};
    return hostPath(path, host, sizeof(host)) && ::stat(host, &st) == 0;
}

bool FS::remove(const char *path) {
    char host[PATH_MAX];
    return hostPath(path, host, sizeof(host)) && ::unlink(host) == 0;
}

// Creates one level only, and returns false when the directory is already there.
bool FS::mkdir(const char *path) {
    char host[PATH_MAX];
    return hostPath(path, host, sizeof(host)) && ::mkdir(host, 0700) == 0;
}

bool FS::rmdir(const char *path) {
    char host[PATH_MAX];
    return hostPath(path, host, sizeof(host)) && ::rmdir(host) == 0;
}

// Both paths are checked before anything changes. An existing file at the new name is replaced.
bool FS::rename(const char *from, const char *to) {
    char host_from[PATH_MAX];
    char host_to[PATH_MAX];
    return hostPath(from, host_from, sizeof(host_from)) && hostPath(to, host_to, sizeof(host_to)) &&
           ::rename(host_from, host_to) == 0;
}

namespace {

// nftw has no context argument; the walk runs on the main thread only.
void (*walk_on_fail)(const char *, void *) = nullptr;
void *walk_ctx = nullptr;

// Level 0 is the starting directory itself, which stays. A nonzero return ends the walk, so the
// first entry that cannot be removed is the only one reported.
int removeEntry(const char *host_path, const struct stat *, int, struct FTW *where) {
    if (where->level == 0) return 0;
    if (::remove(host_path) == 0) return 0;
    if (walk_on_fail != nullptr) walk_on_fail(host_path, walk_ctx);
    return 1;
}

}  // namespace

bool removeBelow(const char *host_dir, void (*on_fail)(const char *host_path, void *ctx),
                 void *ctx) {
    if (host_dir == nullptr) return false;
    walk_on_fail = on_fail;
    walk_ctx = ctx;
    // FTW_DEPTH visits children before their directory, so each directory is empty when its turn
    // comes. FTW_PHYS removes links themselves instead of following them out of the tree.
    int r = nftw(host_dir, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    walk_on_fail = nullptr;
    walk_ctx = nullptr;
    return r == 0;
}

}  // namespace fs
