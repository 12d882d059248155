/*
 * Keeps one entry per node number, and the session stored in it decides who may touch it. join()
 * writes the entry; find() and remove() act only when the caller's session matches, so messages
 * from a replaced session change nothing. Both join() and find() renew last_heard_us, the moment
 * expire() measures silence from.
 */
#include "quorrel/StationTable.h"

namespace quorrel {

bool StationTable::join(int node, const sockaddr_in &from, uint64_t session, uint64_t now_us) {
    auto it = _stations.find(node);
    // Must be worked out before operator[] below, which creates a missing entry and overwrites
    // nothing by itself.
    const bool replaced = it != _stations.end() && it->second.session != session;
    StationEntry &e = _stations[node];
    e.node = node;
    e.address = from;
    e.session = session;
    e.last_heard_us = now_us;
    return replaced;
}

StationEntry *StationTable::find(int node, uint64_t session, uint64_t now_us) {
    auto it = _stations.find(node);
    if (it == _stations.end() || it->second.session != session) return nullptr;
    it->second.last_heard_us = now_us;
    return &it->second;
}

const StationEntry *StationTable::get(int node) const {
    auto it = _stations.find(node);
    return it == _stations.end() ? nullptr : &it->second;
}

bool StationTable::remove(int node, uint64_t session) {
    auto it = _stations.find(node);
    if (it == _stations.end() || it->second.session != session) return false;
    _stations.erase(it);
    return true;
}

std::vector<int> StationTable::expire(uint64_t now_us, uint64_t timeout_us) {
    std::vector<int> gone;
    for (auto it = _stations.begin(); it != _stations.end();) {
        if (now_us - it->second.last_heard_us > timeout_us) {
            gone.push_back(it->first);
            // erase() returns the next entry, so only the other branch advances.
            it = _stations.erase(it);
        } else {
            ++it;
        }
    }
    return gone;
}

}  // namespace quorrel
