#include "GetrandomRNG.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

void GetrandomRNG::random(uint8_t *dest, size_t size) {
    bool use_device = false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = use_device ? deviceRandom(dest + done, size - done)
                               : systemRandom(dest + done, size - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n == 0) errno = EIO;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (!use_device) {
            // An old kernel or a sandbox without getrandom: the device gives the same bytes.
            use_device = true;
            continue;
        }
        // A key made of unfilled bytes would be guessable; refuse to go on without one.
        std::fprintf(stderr, "random: no random source: %s\n", std::strerror(errno));
        std::fflush(nullptr);
        ::_exit(1);
    }
}

ssize_t GetrandomRNG::systemRandom(uint8_t *dest, size_t size) {
    return ::getrandom(dest, size, 0);
}

ssize_t GetrandomRNG::deviceRandom(uint8_t *dest, size_t size) {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = ::read(fd, dest, size);
    int err = errno;
    ::close(fd);
    errno = err;
    return n;
}
