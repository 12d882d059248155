#include "PinLevel.h"

#include <clock/Clock.h>

void PinLevel::set(int level) {
    if (level_.exchange(level) == level) return;
    // Paired with the waiter's increment before its last look at the level (both sequentially
    // consistent): either the waiter sees the new level or this sees the waiter.
    if (_waiters.load() > 0) tilvar::clock().notifyWord(level_);
}

bool PinLevel::waitFor(bool high, uint32_t timeout_ms) {
    auto reached = [high](int v) { return (v != 0) == high; };
    int seen = level_.load();
    if (reached(seen)) return true;
    tilvar::Clock &clock = tilvar::clock();
    const uint64_t deadline = clock.nowUs() + uint64_t(timeout_ms) * 1000;
    _waiters.fetch_add(1);
    bool ok = false;
    for (;;) {
        seen = level_.load();
        if (reached(seen)) {
            ok = true;
            break;
        }
        if (clock.nowUs() >= deadline) break;
        // Returns when the level is no longer `seen`, on a wake or the time-out; the loop looks
        // again in every case.
        clock.waitWord(level_, seen, deadline);
    }
    _waiters.fetch_sub(1);
    return ok;
}
