/*
 * Wake-ups bump a counter and run the hook while hook_mu is held, so once onWake(nullptr) returns,
 * no earlier hook is still running; a hook must not call onWake().
 */
#include "FakeIdle.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "idle.h"

namespace {

std::mutex hook_mu;
std::function<void()> wake_hook;
std::atomic<int> wake_count{0};

}  // namespace

namespace fake_idle {

void onWake(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(hook_mu);
    wake_hook = std::move(hook);
}

int wakes() {
    return wake_count.load();
}

}  // namespace fake_idle

void velk_wake() {
    wake_count++;
    std::lock_guard<std::mutex> lock(hook_mu);
    if (wake_hook) wake_hook();
}

void velk_idle(uint32_t) {}
