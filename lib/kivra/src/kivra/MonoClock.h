// CLOCK_MONOTONIC in microseconds: the one time base of stations and the ether.
#pragma once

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

}  // namespace kivra
