// Per-node counters of the medium: what a node sent, what became of the frames that reached
// it, and how busy its channel was.
#pragma once

#include <array>
#include <cstdint>

#include "quorrel/Medium.h"

namespace quorrel {

struct NodeCounters {
    int node = 0;
    uint64_t sent = 0;
    std::array<uint64_t, kOutcomeCount> outcomes{};  // receptions by outcome (kOk = received)
    uint64_t airtime_us = 0;                         // own transmissions
    uint64_t rx_airtime_us = 0;                      // frames received intact
    double last_rssi_dbm = 0;                        // of the last frame received intact
    double last_snr_db = 0;
    uint64_t busy_us = 0;   // own transmissions and frames above the noise floor on its channel
    uint64_t since_us = 0;  // first joined
    uint64_t until_us = 0;  // the moment these figures were taken

    uint64_t received() const { return outcomes[size_t(Outcome::kOk)]; }
    uint64_t lost() const;
    // busy_us over the time since the node joined, 0..1.
    double utilisation() const;
};

}  // namespace quorrel
