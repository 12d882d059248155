// The per-node counters as text, one line per node, for the ether's exit and SIGUSR1 reports;
// with a tally, each line also names the node's last frame number.
#pragma once

#include <string>
#include <vector>

#include "quorrel/FrameTally.h"
#include "quorrel/NodeCounters.h"

namespace quorrel {

std::string counterReport(const std::vector<NodeCounters> &counters,
                          const FrameTally *tally = nullptr);

}  // namespace quorrel
