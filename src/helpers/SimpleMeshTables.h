#pragma once

#include <cstdint>

#include "MeshTables.h"

// A ring of the last 160 packet hashes: a packet is handled at most once while its hash
// is among them.
class SimpleMeshTables : public mesh::MeshTables {
  public:
    static constexpr int MAX_HASH_ENTRIES = 160;

    SimpleMeshTables();

    bool wasSeen(const mesh::Packet *packet) override;
    void markSeen(const mesh::Packet *packet) override;
    void clear(const mesh::Packet *packet) override;

    uint32_t getNumDirectDups() const { return _direct_dups; }
    uint32_t getNumFloodDups() const { return _flood_dups; }
    void resetStats() { _direct_dups = _flood_dups = 0; }

  private:
    uint8_t _hashes[MAX_HASH_ENTRIES][mesh::PACKET_HASH_BYTES];
    int _next_idx;
    uint32_t _direct_dups;
    uint32_t _flood_dups;
};
