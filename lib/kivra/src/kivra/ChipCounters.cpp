/*
 * Sorts turnaround times into a histogram and prints all counters as one JSON object. The printing
 * goes through a single append helper that tracks the full length even after the buffer is full,
 * so truncation and size reporting come from the same count. The string version is a wrapper
 * around the buffer version.
 */
#include "kivra/ChipCounters.h"

#include <algorithm>
#include <cstdio>

namespace kivra {

void ChipCounters::addTurnaround(uint64_t us) {
    ++turnarounds;
    turnaround_sum_us += us;
    if (us > turnaround_max_us) turnaround_max_us = us;
    // Bounds are inclusive and the sixth bucket takes the rest: 500 us goes to bucket 0, 501 to
    // bucket 1, 12000 to bucket 5.
    size_t i = 0;
    while (i < 5 && us > kTurnaroundBoundsUs[i]) ++i;
    ++turnaround_hist[i];
}

size_t ChipCounters::json(char *buf, size_t capacity) const {
    const struct {
        const char *name;
        uint64_t value;
    } fields[] = {
        {"announced", announced},
        {"announced_decodable", announced_decodable},
        {"verdicts", verdicts},
        {"verdicts_unknown", verdicts_unknown},
        {"locks", locks},
        {"lock_refused_spoiled", lock_refused_spoiled},
        {"lock_refused_not_rx", lock_refused_not_rx},
        {"lock_refused_busy", lock_refused_busy},
        {"lock_refused_late", lock_refused_late},
        {"lock_refused_other", lock_refused_other},
        {"rx_done", rx_done},
        {"rx_done_crc", rx_done_crc},
        {"header_errors", header_errors},
        {"dropped_silent", dropped_silent},
        {"dropped_verdict_late", dropped_verdict_late},
        {"dropped_by_host", dropped_by_host},
        {"dropped_vanished", dropped_vanished},
        {"rx_done_unread", rx_done_unread},
        {"tx_done", tx_done},
        {"tx_aborted", tx_aborted},
        {"turnarounds", turnarounds},
        {"turnaround_sum_us", turnaround_sum_us},
        {"turnaround_max_us", turnaround_max_us},
        {"host_rearm_sum_us", host_rearm_sum_us},
        {"host_rearm_max_us", host_rearm_max_us},
    };
    // snprintf into the caller's buffer: the counter dump runs in a live process, no heap.
    size_t len = 0;
    // len grows by what snprintf wanted to write, not by what fitted. Clamping it to capacity
    // keeps the pointer inside the buffer and the remaining size from wrapping below zero; once
    // full, further calls only count.
    auto put = [&](const char *format, auto... args) {
        const int n = std::snprintf(buf + std::min(len, capacity),
                                    capacity - std::min(len, capacity), format, args...);
        if (n > 0) len += size_t(n);
    };
    put("%s", "{");
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i)
        put("%s\"%s\":%llu", i > 0 ? "," : "", fields[i].name,
            static_cast<unsigned long long>(fields[i].value));
    put("%s", ",\"turnaround_hist\":[");
    // Six buckets: one for each of the five bounds and one for everything above.
    for (size_t i = 0; i < 6; ++i)
        put("%s%llu", i > 0 ? "," : "", static_cast<unsigned long long>(turnaround_hist[i]));
    put("%s", "]}");
    return len;
}

std::string ChipCounters::json() const {
    char buf[kJsonMax];
    const size_t n = json(buf, sizeof buf);
    // A cut text holds at most kJsonMax - 1 characters before its NUL, while n may be larger.
    return std::string(buf, std::min(n, sizeof buf - 1));
}

}  // namespace kivra
