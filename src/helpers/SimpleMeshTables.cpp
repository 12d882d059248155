/*
 * Remembers recent packets by hash in a fixed ring, so that repeats can be recognised and counted.
 * Checking and recording are separate steps: wasSeen() stores nothing, and a packet counts as seen
 * only after markSeen().
 */
#include "SimpleMeshTables.h"

#include <cstring>

SimpleMeshTables::SimpleMeshTables() : _next_idx(0), _direct_dups(0), _flood_dups(0) {
    std::memset(_hashes, 0, sizeof(_hashes));
}

bool SimpleMeshTables::wasSeen(const mesh::Packet *packet) {
    uint8_t hash[mesh::PACKET_HASH_BYTES];
    packet->calculatePacketHash(hash);
    for (auto &entry : _hashes) {
        if (std::memcmp(entry, hash, sizeof(hash)) == 0) {
            if (packet->isRouteDirect()) {
                _direct_dups++;
            } else {
                _flood_dups++;
            }
            return true;
        }
    }
    return false;
}

// Overwrites the slot at _next_idx, the oldest once the ring is full. It does not look for an
// existing copy, so marking a packet twice uses two slots.
void SimpleMeshTables::markSeen(const mesh::Packet *packet) {
    packet->calculatePacketHash(_hashes[_next_idx]);
    _next_idx = (_next_idx + 1) % MAX_HASH_ENTRIES;
}

// Forgets the first matching slot only, so that the packet can be accepted again. _next_idx stays,
// and the freed slot is reused when the ring comes round to it.
void SimpleMeshTables::clear(const mesh::Packet *packet) {
    uint8_t hash[mesh::PACKET_HASH_BYTES];
    packet->calculatePacketHash(hash);
    for (auto &entry : _hashes) {
        if (std::memcmp(entry, hash, sizeof(hash)) == 0) {
            std::memset(entry, 0, sizeof(hash));
            return;
        }
    }
}
