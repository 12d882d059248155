// CLOCK_MONOTONIC in microseconds: the one time base of stations and the ether.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include <cstdint>

namespace kivra {

inline uint64_t monoNowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

inline timespec monoTimespec(uint64_t us) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(us / 1000000u);
    ts.tv_nsec = static_cast<long>((us % 1000000u) * 1000u);
    return ts;
}

// Prepares the calling thread for waking on time: the kernel's timer slack down to 1 ns and,
// where the process may (and KIVRA_REALTIME is not "0"), the lowest real-time priority, so that
// a loaded host does not delay timed radio events. The thread only ever blocks in poll(), so the
// priority cannot starve anything. Failure leaves the thread as it was.
inline void tuneTimingThread() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const char *realtime = getenv("KIVRA_REALTIME");
    if (realtime != nullptr && strcmp(realtime, "0") == 0) return;
    sched_param param{};
    param.sched_priority = 1;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace kivra
