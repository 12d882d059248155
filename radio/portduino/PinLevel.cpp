#include "PinLevel.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the futex word must be a plain int");

namespace {

int *word(std::atomic<int> &a) {
    return reinterpret_cast<int *>(&a);
}

}  // namespace

void PinLevel::set(int level) {
    if (level_.exchange(level) == level) return;
    // Paired with the waiter's increment before its last look at the level (both sequentially
    // consistent): either the waiter sees the new level or this sees the waiter.
    if (waiters_.load() > 0)
        syscall(SYS_futex, word(level_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool PinLevel::waitFor(bool high, uint32_t timeout_ms) {
    auto reached = [high](int v) { return (v != 0) == high; };
    int seen = level_.load();
    if (reached(seen)) return true;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    waiters_.fetch_add(1);
    bool ok = false;
    for (;;) {
        seen = level_.load();
        if (reached(seen)) {
            ok = true;
            break;
        }
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec rel{time_t(ns / 1000000000), long(ns % 1000000000)};
        // Returns when the level is no longer `seen`, on a wake, a signal or the time-out; the
        // loop looks again in every case.
        syscall(SYS_futex, word(level_), FUTEX_WAIT_PRIVATE, seen, &rel, nullptr, 0);
    }
    waiters_.fetch_sub(1);
    return ok;
}
