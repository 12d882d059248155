// Reads a topology file (TOML, docs/topology.md). Everything is checked before anything is
// used: an unknown key, a value of the wrong type or out of range, a duplicate node or a link
// to a node that does not exist is an error naming the file, the line and the problem.
#pragma once

#include <string>
#include <variant>

#include "quorrel/Topology.h"

namespace quorrel {

struct TopologyError {
    std::string source;
    int line = 0;  // 0 when the problem is not on a line (an unreadable file)
    std::string message;
    std::string text() const;  // "FILE:LINE: message"
};

using TopologyResult = std::variant<Topology, TopologyError>;

TopologyResult loadTopology(const std::string &path);
// The same for text in memory; source names it in messages.
TopologyResult parseTopology(const std::string &text, const std::string &source);

}  // namespace quorrel
