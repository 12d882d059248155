/*
 * Hands out the clock in force from one atomic pointer, where null means the host's clock; the
 * release store pairs with the acquire load.
 */
#include "clock/Clock.h"

#include "clock/RealClock.h"

namespace tilvar {

namespace {

std::atomic<Clock *> g_installed{nullptr};

}  // namespace

Clock::~Clock() = default;

Clock &realClock() {
    static RealClock real;
    return real;
}

Clock &clock() {
    Clock *c = g_installed.load(std::memory_order_acquire);
    return c != nullptr ? *c : realClock();
}

void installClock(Clock *c) {
    g_installed.store(c, std::memory_order_release);
}

}  // namespace tilvar
