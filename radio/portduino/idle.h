#pragma once

#include <cstdint>

// The main loop's only way to wait: velk_idle() sleeps until velk_wake() is called (from any
// thread) or the time is up. A wake that comes while the loop is busy is kept, so the next
// idle returns at once; several wakes before an idle merge into one.

// Adds one to the process's wake counter. Safe from any thread; never blocks.
void velk_wake();

// Waits at most max_ms for a wake and consumes all pending ones. 0 returns at once and leaves
// a pending wake pending. Main thread only.
void velk_idle(uint32_t max_ms);
