// Clock: the one place where the process reads time and waits.
//
// The real clock (RealClock) is the host's: CLOCK_MONOTONIC for time, an eventfd for wakes,
// poll/nanosleep/futex for waits. A simulation can install another implementation once, early
// (before the node's setup runs); after that every reading and every wait follows it. Callers
// never ask which one runs.
//
// Threads: nowUs(), unixSeconds(), wake() and notifyWord() may be called from any thread. The
// waits (idleUntil, sleepUntil, waitWord) are for the thread that runs the node (its main
// thread); a simulated clock lets time move on only while that thread waits.
#pragma once

#include <atomic>
#include <cstdint>

#define TILVAR_CLOCK_API __attribute__((visibility("default")))

namespace tilvar {

class TILVAR_CLOCK_API Clock {
  public:
    static constexpr uint64_t kNever = UINT64_MAX;

    virtual ~Clock();

    // Monotonic microseconds. The real clock counts from its first reading in the process.
    virtual uint64_t nowUs() = 0;
    // Seconds since 1970: what the node's wall clock shows before any offset of its own.
    virtual int64_t unixSeconds() = 0;

    // Waits until nowUs() reaches deadline_us or a wake arrives, and consumes every pending
    // wake. A deadline that is not in the future returns at once and leaves a wake pending.
    virtual void idleUntil(uint64_t deadline_us) = 0;
    // Ends a current or the next idleUntil() early. Never blocks; several wakes merge into one.
    virtual void wake() = 0;
    // Waits until nowUs() reaches deadline_us; wakes do not end it.
    virtual void sleepUntil(uint64_t deadline_us) = 0;
    // Waits while word still holds `seen`, at most until deadline_us; may also return early for
    // no reason, so the caller looks again. Whoever changes the word calls notifyWord().
    virtual void waitWord(const std::atomic<int> &word, int seen, uint64_t deadline_us) = 0;
    virtual void notifyWord(const std::atomic<int> &word) = 0;
};

// The clock in force: the real clock until install() puts another in its place.
TILVAR_CLOCK_API Clock &clock();
// Installs c for the rest of the process (it must outlive every caller); null restores the
// real clock.
TILVAR_CLOCK_API void installClock(Clock *c);
// The host's own clock, whatever is installed.
TILVAR_CLOCK_API Clock &realClock();

}  // namespace tilvar
