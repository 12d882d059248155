#include "kivra/ChipCounters.h"

#include <cstdio>

namespace kivra {

void ChipCounters::addTurnaround(uint64_t us) {
    ++turnarounds;
    turnaround_sum_us += us;
    if (us > turnaround_max_us) turnaround_max_us = us;
    size_t i = 0;
    while (i < 5 && us > kTurnaroundBoundsUs[i]) ++i;
    ++turnaround_hist[i];
}

std::string ChipCounters::json() const {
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
    std::string out = "{";
    char b[64];
    for (const auto &f : fields) {
        std::snprintf(b, sizeof b, "%s\"%s\":%llu", out.size() > 1 ? "," : "", f.name,
                      static_cast<unsigned long long>(f.value));
        out += b;
    }
    out += ",\"turnaround_hist\":[";
    for (size_t i = 0; i < 6; ++i) {
        std::snprintf(b, sizeof b, "%s%llu", i > 0 ? "," : "",
                      static_cast<unsigned long long>(turnaround_hist[i]));
        out += b;
    }
    return out + "]}";
}

}  // namespace kivra
