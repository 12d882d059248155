#pragma once

#include <functional>

// Stand-ins for the idle layer: wake-ups are counted and can run a test's check, so a test sees
// what the main thread would see when it is woken.
namespace fake_idle {

// Runs on the thread that calls velk_wake(); null to stop.
void onWake(std::function<void()> hook);
int wakes();

}  // namespace fake_idle
