// RealClock: the host's clock. Time is CLOCK_MONOTONIC from the first reading; idleUntil polls
// an eventfd that wake() writes (created once, non-blocking, close-on-exec); sleepUntil sleeps;
// waitWord is a futex wait on the word.
#pragma once

#include "clock/Clock.h"

namespace tilvar {

class TILVAR_CLOCK_API RealClock final : public Clock {
  public:
    uint64_t nowUs() override;
    int64_t unixSeconds() override;
    void idleUntil(uint64_t deadline_us) override;
    void wake() override;
    void sleepUntil(uint64_t deadline_us) override;
    void waitWord(const std::atomic<int> &word, int seen, uint64_t deadline_us) override;
    void notifyWord(const std::atomic<int> &word) override;

  private:
    int wakeFd();
};

}  // namespace tilvar
