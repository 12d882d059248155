/*
 * Holds one open descriptor, either reading through a small buffer or writing straight to the
 * host. A File with a _dir_fd is an atomic replacement: close() publishes the temporary under the
 * target name, while destruction or assignment over it discards the temporary. Ownership of the
 * descriptors passes by move, and a moved-from File is closed. A failed write is remembered until
 * close(), whose result tells whether the content was accepted.
 */
#include <FS.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>

namespace fs {

File::File(File &&other) noexcept {
    moveFrom(other);
}

File &File::operator=(File &&other) noexcept {
    if (this != &other) {
        if (_dir_fd >= 0) {
            abandon();
        } else {
            close();
        }
        moveFrom(other);
    }
    return *this;
}

File::~File() {
    // An atomic file that was never closed was not finished: the target keeps its content.
    if (_dir_fd >= 0) {
        abandon();
    } else {
        close();
    }
}

// Overwrites the descriptors held here, so the caller must have released them first. The read
// buffer moves too, since its bytes are already behind the descriptor's position.
void File::moveFrom(File &other) {
    _fd = other._fd;
    _kind = other._kind;
    _write_failed = other._write_failed;
    _rpos = other._rpos;
    _rlen = other._rlen;
    std::memcpy(_rbuf, other._rbuf, sizeof(_rbuf));
    _dir_fd = other._dir_fd;
    std::memcpy(_tmp_name, other._tmp_name, sizeof(_tmp_name));
    std::memcpy(_target_name, other._target_name, sizeof(_target_name));
    other._fd = -1;
    other._dir_fd = -1;
    other._kind = Kind::Closed;
}

size_t File::write(uint8_t b) {
    return write(&b, 1);
}

// Continues after short writes and returns the bytes accepted. A failure also sets _write_failed,
// so an atomic file with a gap never replaces its target.
size_t File::write(const uint8_t *buf, size_t n) {
    if (_kind != Kind::Write) return 0;
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(_fd, buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            _write_failed = true;
            break;
        }
        done += size_t(w);
    }
    return done;
}

// Returns true when at least one byte is buffered. End of file and read errors both leave the
// buffer empty.
bool File::fillBuffer() {
    if (_kind != Kind::Read) return false;
    if (_rpos < _rlen) return true;
    ssize_t r;
    do {
        r = ::read(_fd, _rbuf, sizeof(_rbuf));
    } while (r < 0 && errno == EINTR);
    _rpos = 0;
    _rlen = r > 0 ? uint16_t(r) : 0;
    return _rlen > 0;
}

int File::available() {
    if (_kind != Kind::Read) return 0;
    struct stat st {};
    off_t pos = lseek(_fd, 0, SEEK_CUR);
    long long left = _rlen - _rpos;
    // The descriptor is ahead of the reader by the buffered bytes, so both parts are added: with
    // 64 of 100 bytes buffered and 10 consumed, 54 + 36 = 90.
    if (pos >= 0 && fstat(_fd, &st) == 0 && st.st_size > pos) left += st.st_size - pos;
    return left > INT_MAX ? INT_MAX : int(left);
}

int File::read() {
    if (!fillBuffer()) return -1;
    return _rbuf[_rpos++];
}

int File::peek() {
    if (!fillBuffer()) return -1;
    return _rbuf[_rpos];
}

size_t File::read(uint8_t *buf, size_t n) {
    if (_kind != Kind::Read) return 0;
    size_t got = 0;
    while (got < n && _rpos < _rlen) buf[got++] = _rbuf[_rpos++];
    // The buffer is empty if more is still wanted here, so reading directly into buf keeps the
    // byte order.
    while (got < n) {
        ssize_t r = ::read(_fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    return got;
}

size_t File::size() const {
    struct stat st {};
    if (_fd < 0 || fstat(_fd, &st) != 0) return 0;
    return size_t(st.st_size);
}

bool File::close() {
    if (_fd < 0) return false;
    bool ok = !_write_failed;
    if (_dir_fd >= 0) {
        // Data first, then the name, then the directory entry: after a crash the target holds
        // either the old or the complete new content.
        ok = ok && fsync(_fd) == 0;
        // The close comes before "&& ok" so that it runs even when an earlier step failed.
        ok = ::close(_fd) == 0 && ok;
        _fd = -1;
        ok = ok && renameat(_dir_fd, _tmp_name, _dir_fd, _target_name) == 0;
        if (ok) {
            fsync(_dir_fd);
        } else {
            unlinkat(_dir_fd, _tmp_name, 0);
        }
        ::close(_dir_fd);
        _dir_fd = -1;
    } else {
        ok = ::close(_fd) == 0 && ok;
        _fd = -1;
    }
    _kind = Kind::Closed;
    _rpos = _rlen = 0;
    return ok;
}

// Gives up without renaming, so the target is untouched and the temporary is deleted.
void File::abandon() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
    if (_dir_fd >= 0) {
        unlinkat(_dir_fd, _tmp_name, 0);
        ::close(_dir_fd);
        _dir_fd = -1;
    }
    _kind = Kind::Closed;
}

}  // namespace fs
