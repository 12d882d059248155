#pragma once

#include <cstdint>

#include "Packet.h"

// A fixed-capacity queue of packets, each with a priority (lower goes first) and the
// earliest time it may be taken. Times are the low 32 bits of the millisecond clock and
// are compared by signed difference, so the queue survives the clock's 32-bit wrap.
class PacketQueue {
    mesh::Packet **_table;
    uint8_t *_pri_table;
    uint32_t *_schedule_table;
    int _size;
    int _num;

  public:
    explicit PacketQueue(int max_entries);
    ~PacketQueue();
    PacketQueue(const PacketQueue &) = delete;
    PacketQueue &operator=(const PacketQueue &) = delete;

    bool add(mesh::Packet *packet, uint8_t priority, uint32_t scheduled_for);
    mesh::Packet *get(uint32_t now);
    mesh::Packet *removeByIdx(int i);
    int count() const { return _num; }
    int countBefore(uint32_t now) const;
    bool earliestAfter(uint32_t now, bool any, uint32_t &at) const;
    mesh::Packet *itemAt(int i) const { return _table[i]; }

    static bool isDue(uint32_t scheduled_for, uint32_t now) {
        return int32_t(scheduled_for - now) <= 0;
    }
};
