#include "idle.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <mutex>

namespace {

// Created once on first use by either side, whichever thread gets there first.
int wakeFd() {
    static std::once_flag once;
    static int fd = -1;
    std::call_once(once, [] { fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
    return fd;
}

}  // namespace

void velk_wake() {
    const uint64_t one = 1;
    ssize_t ignored = write(wakeFd(), &one, sizeof(one));
    (void)ignored;
}

void velk_idle(uint32_t max_ms) {
    if (max_ms == 0) return;
    pollfd p{wakeFd(), POLLIN, 0};
    int timeout_ms = max_ms > uint32_t(INT_MAX) ? INT_MAX : int(max_ms);
    if (poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) return;
    uint64_t count;
    while (read(p.fd, &count, sizeof(count)) == ssize_t(sizeof(count))) {
    }
}
