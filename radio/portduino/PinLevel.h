#pragma once

#include <atomic>
#include <cstdint>

// The level of one chip output as the simulation library reports it, possibly from a thread
// of its own, with a wait that the report itself ends. The driver's BUSY handshake waits here
// instead of sampling: it resumes as soon as the library reports the fall.
class PinLevel {
  public:
    explicit PinLevel(int level = 0) : level_(level) {}

    int get() const { return level_.load(); }
    // Called by the library's pin callback on any thread; wakes every waiter when it changes.
    void set(int level);
    // Waits until the level is non-zero (high true) or zero (high false), at most timeout_ms.
    // False when it did not get there in time.
    bool waitFor(bool high, uint32_t timeout_ms);

  private:
    // A plain int in size and alignment, so the kernel can wait on its address.
    std::atomic<int> level_;
    std::atomic<int> _waiters{0};
};
