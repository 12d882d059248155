// The per-node counters as text, one line per node, for the ether's exit and SIGUSR1 reports.
#pragma once

#include <string>
#include <vector>

#include "quorrel/NodeCounters.h"

namespace quorrel {

std::string counterReport(const std::vector<NodeCounters> &counters);

}  // namespace quorrel
