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
// when asked for, the lowest real-time priority, so that a loaded host does not delay timed
// radio events. KIVRA_REALTIME=1 asks for it, KIVRA_REALTIME=0 declines it, and without either
// realtime_by_default decides: the ether's socket thread takes it, a station's thread does not
// (hundreds of real-time threads cost the kernel more in balancing than they gain). The thread
// only ever blocks in poll(), so the priority cannot starve anything. Failure (no permission)
// leaves the thread as it was.
inline void tuneTimingThread(bool realtime_by_default = true) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const char *realtime = getenv("KIVRA_REALTIME");
    bool want = realtime_by_default;
    if (realtime != nullptr && realtime[0] != '\0') want = strcmp(realtime, "0") != 0;
    if (!want) return;
    sched_param param{};
    param.sched_priority = 1;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace kivra
