#include "idle.h"

#include <clock/Clock.h>

void velk_wake() {
    tilvar::clock().wake();
}

void velk_idle(uint32_t max_ms) {
    if (max_ms == 0) return;
    tilvar::Clock &c = tilvar::clock();
    // Values that do not fit a signed 32-bit millisecond count wait that long at most.
    const uint64_t ms = max_ms > uint32_t(INT32_MAX) ? uint64_t(INT32_MAX) : uint64_t(max_ms);
    c.idleUntil(c.nowUs() + ms * 1000);
}
