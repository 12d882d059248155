// StationTable: the stations the ether knows, by node number, with their addresses, sessions
// and the time they were last heard from.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <vector>

#include "kivra/EtherProtocol.h"

namespace quorrel {

struct StationEntry {
    int node = 0;
    sockaddr_in address{};
    uint64_t session = 0;
    uint64_t last_heard_us = 0;
    bool shared_clock = false;  // the station's CLOCK_MONOTONIC is the ether's
    // Its transmission on air, if any: a new one cuts it there.
    uint64_t on_air_id = 0;
    uint32_t on_air_seq = 0;
    uint64_t on_air_end_us = 0;
    // Rate limit of its transmissions: tokens (scaled by 1e6 per transmission) as of tokens_at_us.
    uint64_t tx_tokens = 0;
    uint64_t tokens_at_us = 0;
    bool tokens_set = false;
    uint32_t queued = 0;  // virtual time: its messages in the current round
    // Virtual time.
    bool waiting = false;                    // has reported WAIT since its last grant
    uint64_t until_us = 0;                   // ... and needs to run again then
    std::vector<kivra::wire::Message> held;  // frame messages for its next grant
    uint64_t running_since_us = 0;           // host time of its last grant (or join)
    bool stall_logged = false;
    uint64_t t_us = 0;       // the simulated moment it runs at, or last ran at
    bool first_run = false;  // runs since its join: its radio is not set up yet
    // Its radio as last reported, for the reach of its frames and the soonest a frame can
    // interrupt its node (the end of a preamble).
    bool radio_known = false;
    uint32_t freq_hz = 0;
    uint8_t bw_code = 0xFF;
    uint8_t sf = 0;
    uint64_t preamble_us = 0;
};

class StationTable {
  public:
    // Adds or replaces the station; returns true when it replaced another session of that node.
    bool join(int node, const sockaddr_in &from, uint64_t session, uint64_t now_us);
    // The entry when node is joined with this session, else null. Refreshes last_heard_us.
    StationEntry *find(int node, uint64_t session, uint64_t now_us);
    const StationEntry *get(int node) const;
    bool remove(int node, uint64_t session);
    // Forgets stations not heard from for timeout_us; returns their node numbers.
    std::vector<int> expire(uint64_t now_us, uint64_t timeout_us);
    size_t size() const { return _stations.size(); }
    StationEntry *get(int node) {
        auto it = _stations.find(node);
        return it == _stations.end() ? nullptr : &it->second;
    }
    std::map<int, StationEntry> &all() { return _stations; }
    const std::map<int, StationEntry> &all() const { return _stations; }

  private:
    std::map<int, StationEntry> _stations;
};

}  // namespace quorrel
