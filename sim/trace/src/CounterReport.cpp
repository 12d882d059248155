/*
 * Renders per-node counters as text, two lines for each node: a readable summary with the outcomes
 * other than ok broken down, then the radio figures as a JSON object. It holds no state, and each
 * piece is formatted into one reused stack buffer before it joins the result.
 */
#include "quorrel/CounterReport.h"

#include <cstdio>

namespace quorrel {

std::string counterReport(const std::vector<NodeCounters> &counters, const FrameTally *tally) {
    std::string out;
    char b[160];
    for (const NodeCounters &c : counters) {
        std::snprintf(b, sizeof b, "ether: node %d: sent %llu, received %llu, lost %llu", c.node,
                      static_cast<unsigned long long>(c.sent),
                      static_cast<unsigned long long>(c.received()),
                      static_cast<unsigned long long>(c.lost()));
        out += b;
        std::string reasons;
        for (size_t i = 0; i < c.outcomes.size(); ++i) {
            // The index doubles as the Outcome value, so the outcomes array has to stay in enum
            // order.
            if (i == size_t(Outcome::kOk) || c.outcomes[i] == 0) continue;
            std::snprintf(b, sizeof b, "%s%s %llu", reasons.empty() ? "" : ", ",
                          outcomeName(Outcome(i)), static_cast<unsigned long long>(c.outcomes[i]));
            reasons += b;
        }
        if (!reasons.empty()) out += " (" + reasons + ")";
        std::snprintf(b, sizeof b, ", airtime %.1f ms, channel busy %.2f%%",
                      double(c.airtime_us) / 1000.0, 100.0 * c.utilisation());
        out += b;
        // A null tally is allowed, and frame number 0 stands for no frame, so the phrase is left
        // out in both cases.
        if (tally != nullptr && tally->lastFrame(c.node) != 0) {
            std::snprintf(b, sizeof b, ", last frame %llu",
                          static_cast<unsigned long long>(tally->lastFrame(c.node)));
            out += b;
        }
        out += '\n';
        // The node's own stats-radio figures as the medium saw them, for comparing the two.
        std::snprintf(b, sizeof b,
                      "ether: node %d radio: {\"last_rssi\":%.0f,\"last_snr\":%.2f,"
                      "\"tx_air_secs\":%llu,\"rx_air_secs\":%llu}\n",
                      c.node, c.received() > 0 ? c.last_rssi_dbm : 0.0,
                      c.received() > 0 ? c.last_snr_db : 0.0,
                      static_cast<unsigned long long>(c.airtime_us / 1000000),
                      static_cast<unsigned long long>(c.rx_airtime_us / 1000000));
        // The division to seconds truncates: 1999999 us of airtime prints as 1.
        out += b;
    }
    return out;
}

}  // namespace quorrel
