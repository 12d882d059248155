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
        if (dir_fd_ >= 0) {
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
    if (dir_fd_ >= 0) {
        abandon();
    } else {
        close();
    }
}

void File::moveFrom(File &other) {
    fd_ = other.fd_;
    kind_ = other.kind_;
    write_failed_ = other.write_failed_;
    rpos_ = other.rpos_;
    rlen_ = other.rlen_;
    std::memcpy(rbuf_, other.rbuf_, sizeof(rbuf_));
    dir_fd_ = other.dir_fd_;
    std::memcpy(tmp_name_, other.tmp_name_, sizeof(tmp_name_));
    std::memcpy(target_name_, other.target_name_, sizeof(target_name_));
    other.fd_ = -1;
    other.dir_fd_ = -1;
    other.kind_ = Kind::Closed;
}

size_t File::write(uint8_t b) {
    return write(&b, 1);
}

size_t File::write(const uint8_t *buf, size_t n) {
    if (kind_ != Kind::Write) return 0;
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd_, buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            write_failed_ = true;
            break;
        }
        done += size_t(w);
    }
    return done;
}

bool File::fillBuffer() {
    if (kind_ != Kind::Read) return false;
    if (rpos_ < rlen_) return true;
    ssize_t r;
    do {
        r = ::read(fd_, rbuf_, sizeof(rbuf_));
    } while (r < 0 && errno == EINTR);
    rpos_ = 0;
    rlen_ = r > 0 ? uint16_t(r) : 0;
    return rlen_ > 0;
}

int File::available() {
    if (kind_ != Kind::Read) return 0;
    struct stat st {};
    off_t pos = lseek(fd_, 0, SEEK_CUR);
    long long left = rlen_ - rpos_;
    if (pos >= 0 && fstat(fd_, &st) == 0 && st.st_size > pos) left += st.st_size - pos;
    return left > INT_MAX ? INT_MAX : int(left);
}

int File::read() {
    if (!fillBuffer()) return -1;
    return rbuf_[rpos_++];
}

int File::peek() {
    if (!fillBuffer()) return -1;
    return rbuf_[rpos_];
}

size_t File::read(uint8_t *buf, size_t n) {
    if (kind_ != Kind::Read) return 0;
    size_t got = 0;
    while (got < n && rpos_ < rlen_) buf[got++] = rbuf_[rpos_++];
    while (got < n) {
        ssize_t r = ::read(fd_, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    return got;
}

size_t File::size() const {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) return 0;
    return size_t(st.st_size);
}

bool File::close() {
    if (fd_ < 0) return false;
    bool ok = !write_failed_;
    if (dir_fd_ >= 0) {
        // Data first, then the name, then the directory entry: after a crash the target holds
        // either the old or the complete new content.
        ok = ok && fsync(fd_) == 0;
        ok = ::close(fd_) == 0 && ok;
        fd_ = -1;
        ok = ok && renameat(dir_fd_, tmp_name_, dir_fd_, target_name_) == 0;
        if (ok) {
            fsync(dir_fd_);
        } else {
            unlinkat(dir_fd_, tmp_name_, 0);
        }
        ::close(dir_fd_);
        dir_fd_ = -1;
    } else {
        ok = ::close(fd_) == 0 && ok;
        fd_ = -1;
    }
    kind_ = Kind::Closed;
    rpos_ = rlen_ = 0;
    return ok;
}

void File::abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (dir_fd_ >= 0) {
        unlinkat(dir_fd_, tmp_name_, 0);
        ::close(dir_fd_);
        dir_fd_ = -1;
    }
    kind_ = Kind::Closed;
}

}  // namespace fs
