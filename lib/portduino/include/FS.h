#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#include <Stream.h>

// A file system whose paths ("/a/b.txt") resolve below one host directory, the mount point.
// Paths must begin with "/" and may not contain a ".." component, so nothing outside the
// mount point can be reached. Files the node creates are private to the user (mode 0600,
// directories 0700): they hold keys and passwords.
namespace fs {

class FS;

// An open file. Move-only; destroying an open file closes it (see openAtomic for the one
// exception). Reads are buffered, writes go straight to the host file.
class File : public Stream {
  public:
    File() = default;
    File(File &&other) noexcept;
    File &operator=(File &&other) noexcept;
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    ~File();

    explicit operator bool() const { return _fd >= 0; }

    using Print::write;
    size_t write(uint8_t b) override;
    size_t write(const uint8_t *buf, size_t n) override;
    void flush() override {}

    // Bytes left to read (0 for a file opened for writing).
    int available() override;
    int read() override;
    int peek() override;
    // Up to n bytes; the number read (0 at the end or on error).
    size_t read(uint8_t *buf, size_t n);

    size_t size() const;

    // Closes the file. For a file from openAtomic this is the commit: the new content replaces
    // the target only when every write succeeded and the data reached the disk. True when
    // the file was open and everything succeeded.
    bool close();

  private:
    friend class FS;
    enum class Kind : uint8_t { Closed, Read, Write };

    void moveFrom(File &other);
    bool fillBuffer();
    void abandon();

    int _fd = -1;
    Kind _kind = Kind::Closed;
    bool _write_failed = false;
    uint16_t _rpos = 0;
    uint16_t _rlen = 0;
    uint8_t _rbuf[128] = {};
    // Atomic replacement: the directory, the temporary name and the target name inside it.
    int _dir_fd = -1;
    char _tmp_name[NAME_MAX + 1] = {};
    char _target_name[NAME_MAX + 1] = {};
};

class FS {
  public:
    constexpr FS() = default;

    // mode is "r", "w" (replace) or "a" (append); a trailing "b" is accepted. A missing file
    // opened for "r", a bad path or an unset mount point give a File that tests false. The
    // platform ignores `create`; derived file systems use it to create parent directories.
    virtual File open(const char *path, const char *mode = "r", bool create = false);

    // Opens a new temporary file beside path for writing, with the given permissions. Its
    // close() replaces path atomically (fsync, rename, fsync of the directory); a reader never
    // sees a half-written file. Destroying it without close() discards it.
    File openAtomic(const char *path, mode_t perm = 0600);

    // Removes the temporaries that openAtomic(path) calls left behind when the process died
    // before close() (".<name>.tmp-<pid>-<n>" beside path, nothing else) and returns how many
    // went. Only for start-up, while no replacement of path can be in progress.
    int removeStaleReplacements(const char *path);

    bool exists(const char *path);
    // Removes a file (not a directory).
    bool remove(const char *path);
    // Creates one directory level (mode 0700).
    bool mkdir(const char *path);
    // Removes an empty directory.
    bool rmdir(const char *path);
    bool rename(const char *from, const char *to);

    // The host directory below which paths resolve, or null. The pointer is stored, not the
    // text, so it must outlive the file system.
    const char *mountpoint() const { return _mountpoint; }
    void mountpoint(const char *mp) { _mountpoint = mp; }

    // Writes the host path of `path` into out; false for a bad or too long path or when
    // nothing is mounted.
    bool hostPath(const char *path, char *out, size_t out_len) const;

  private:
    const char *_mountpoint = nullptr;
};

// Deletes everything below host_dir (not host_dir itself), depth-first, children before
// their directory, without following symbolic links and with at most 16 directories open.
// Stops at the first entry that cannot be removed and passes its host path to on_fail (when
// given). True when the walk finished without error.
bool removeBelow(const char *host_dir, void (*on_fail)(const char *host_path, void *ctx) = nullptr,
                 void *ctx = nullptr);

}  // namespace fs

// The platform's file system; the process entry sets its mount point to the root directory.
extern fs::FS PortduinoFS;
