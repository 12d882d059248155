/*
 * Implements the host clock on Linux system calls. Deadlines are absolute microseconds on the
 * nowUs() scale, so each wait first turns its deadline into a remaining time and returns at once
 * when none is left. wake() and idleUntil() meet in an eventfd counter, waitWord() and
 * notifyWord() in the futex queue of the word's address.
 */
#include "clock/RealClock.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>

namespace tilvar {

namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the futex word must be a plain int");

uint64_t monoUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

timespec relative(uint64_t us) {
    return timespec{time_t(us / 1000000u), long((us % 1000000u) * 1000u)};
}

int *word(const std::atomic<int> &a) {
    return const_cast<int *>(reinterpret_cast<const int *>(&a));
}

}  // namespace

uint64_t RealClock::nowUs() {
    // Fixed by the first call, whichever thread makes it, so that first reading is close to 0.
    static const uint64_t origin = monoUs();
    return monoUs() - origin;
}

int64_t RealClock::unixSeconds() {
    return int64_t(std::time(nullptr));
}

// Created once on first use by either side, whichever thread gets there first.
int RealClock::wakeFd() {
    static std::once_flag once;
    static int fd = -1;
    std::call_once(once, [] { fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
    return fd;
}

void RealClock::wake() {
    const uint64_t one = 1;
    // Adds 1 to the counter. If the counter is full the write fails, but the descriptor is then
    // already readable, so the wake still counts.
    ssize_t ignored = write(wakeFd(), &one, sizeof(one));
    (void)ignored;
}

void RealClock::idleUntil(uint64_t deadline_us) {
    const uint64_t now = nowUs();
    if (deadline_us <= now) return;
    // Rounds up to whole milliseconds: 1 us left gives 1 ms. Rounding down would give poll a zero
    // timeout and make a waiting loop spin until the deadline.
    const uint64_t left_ms = (deadline_us - now + 999) / 1000;
    pollfd p{wakeFd(), POLLIN, 0};
    const int timeout_ms = left_ms > uint64_t(INT_MAX) ? INT_MAX : int(left_ms);
    // Timeouts, interruptions and poll errors simply end the wait.
    if (poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) return;
    uint64_t count;
    // One read takes the whole count and resets it to zero, however many wakes it holds; the next
    // read fails because the descriptor is non-blocking, which ends the loop.
    while (read(p.fd, &count, sizeof(count)) == ssize_t(sizeof(count))) {
    }
}

void RealClock::sleepUntil(uint64_t deadline_us) {
    const uint64_t now = nowUs();
    if (deadline_us <= now) return;
    timespec left = relative(deadline_us - now);
    // An interrupted nanosleep writes the unslept time back to left, so the retry waits only for
    // the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void RealClock::waitWord(const std::atomic<int> &w, int seen, uint64_t deadline_us) {
    const uint64_t now = nowUs();
    if (deadline_us <= now) return;
    timespec rel = relative(deadline_us - now);
    // Returns when the word no longer holds `seen`, on a wake, a signal or the time-out.
    syscall(SYS_futex, word(w), FUTEX_WAIT_PRIVATE, seen, &rel, nullptr, 0);
}

void RealClock::notifyWord(const std::atomic<int> &w) {
    syscall(SYS_futex, word(w), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace tilvar
