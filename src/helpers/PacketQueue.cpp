/*
 * Holds waiting packets in three parallel arrays, where index j describes one packet and the first
 * _num slots are in use. New entries go to the end and a removal closes the gap, so index order
 * stays arrival order. get() relies on that to serve equal priorities first come, first served.
 * The queue owns its arrays but not the packets.
 */
#include "PacketQueue.h"

// Allocated once at construction; the node keeps its queues for the life of the process.
PacketQueue::PacketQueue(int max_entries)
    : _table(new mesh::Packet *[max_entries]),
      _pri_table(new uint8_t[max_entries]),
      _schedule_table(new uint32_t[max_entries]),
      _size(max_entries),
      _num(0) {}

// Packets still queued are not deleted.
PacketQueue::~PacketQueue() {
    delete[] _table;
    delete[] _pri_table;
    delete[] _schedule_table;
}

// When the queue is full nothing is stored, and the caller still has to dispose of the packet.
bool PacketQueue::add(mesh::Packet *packet, uint8_t priority, uint32_t scheduled_for) {
    if (_num >= _size) return false;
    _table[_num] = packet;
    _pri_table[_num] = priority;
    _schedule_table[_num] = scheduled_for;
    _num++;
    return true;
}

mesh::Packet *PacketQueue::get(uint32_t now) {
    uint8_t min_pri = 255;
    int best = -1;
    for (int j = 0; j < _num; j++) {
        if (!isDue(_schedule_table[j], now)) continue;
        // The strict comparison keeps the earliest arrival among equals: due entries with
        // priorities 2, 1, 1 yield the second.
        if (_pri_table[j] < min_pri) {
            min_pri = _pri_table[j];
            best = j;
        }
    }
    if (best < 0) return nullptr;
    return removeByIdx(best);
}

// Moves the later entries down rather than swapping in the last one, which would break arrival
// order. Index 0 of an empty queue gives null.
mesh::Packet *PacketQueue::removeByIdx(int i) {
    if (i >= _num) return nullptr;
    mesh::Packet *item = _table[i];
    _num--;
    for (int j = i; j < _num; j++) {
        _table[j] = _table[j + 1];
        _pri_table[j] = _pri_table[j + 1];
        _schedule_table[j] = _schedule_table[j + 1];
    }
    return item;
}

int PacketQueue::countBefore(uint32_t now) const {
    // This one value means "count everything", including entries that are not yet due.
    if (now == 0xFFFFFFFFu) return _num;
    int n = 0;
    for (int j = 0; j < _num; j++) {
        if (isDue(_schedule_table[j], now)) n++;
    }
    return n;
}

// Leaves `at` untouched when it returns false. With `any`, entries already due compete too.
bool PacketQueue::earliestAfter(uint32_t now, bool any, uint32_t &at) const {
    bool found = false;
    uint32_t best = 0;
    for (int j = 0; j < _num; j++) {
        uint32_t t = _schedule_table[j];
        if (!any && isDue(t, now)) continue;
        // The signed difference orders times across the wrap: 0xFFFFFFF0 against 0x10 gives -32,
        // so it counts as earlier. This holds while the times lie less than 2^31 ms apart.
        if (!found || int32_t(t - best) < 0) {
            best = t;
            found = true;
        }
    }
    if (found) at = best;
    return found;
}
