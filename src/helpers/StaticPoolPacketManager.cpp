/*
 * Hands out packets from a block allocated once and moves them between a free list, a send queue
 * and a receive queue. Each queue can hold the whole pool, so adding succeeds as long as a packet
 * is in one place at a time. A packet taken out belongs to the caller until it is queued again or
 * freed.
 */
#include "StaticPoolPacketManager.h"

StaticPoolPacketManager::StaticPoolPacketManager(int pool_size)
    : unused(pool_size),
      send_queue(pool_size),
      rx_queue(pool_size),
      _packets(new mesh::Packet[pool_size]) {
    for (int i = 0; i < pool_size; i++) unused.add(&_packets[i], 0, 0);
}

// Gives null when the pool is exhausted; otherwise the packet that has been free the longest.
mesh::Packet *StaticPoolPacketManager::allocNew() {
    return unused.removeByIdx(0);
}

// Expects a packet of this pool that is in no queue; freeing one twice would hand it out twice.
void StaticPoolPacketManager::free(mesh::Packet *packet) {
    unused.add(packet, 0, 0);
}

void StaticPoolPacketManager::queueOutbound(mesh::Packet *packet, uint8_t priority,
                                            uint32_t scheduled_for) {
    // A refused packet goes back to the pool instead of being lost, so the caller must not touch
    // it after this call either way.
    if (!send_queue.add(packet, priority, scheduled_for)) free(packet);
}

mesh::Packet *StaticPoolPacketManager::getNextOutbound(uint32_t now) {
    return send_queue.get(now);
}

int StaticPoolPacketManager::getOutboundCount(uint32_t now) const {
    return send_queue.countBefore(now);
}

int StaticPoolPacketManager::getOutboundTotal() const {
    return send_queue.count();
}

int StaticPoolPacketManager::getFreeCount() const {
    return unused.count();
}

// The index is not checked, so it must be below getOutboundTotal(), and it is valid only until the
// send queue changes.
mesh::Packet *StaticPoolPacketManager::getOutboundByIdx(int i) {
    return send_queue.itemAt(i);
}

mesh::Packet *StaticPoolPacketManager::removeOutboundByIdx(int i) {
    return send_queue.removeByIdx(i);
}

void StaticPoolPacketManager::queueInbound(mesh::Packet *packet, uint32_t scheduled_for) {
    if (!rx_queue.add(packet, 0, scheduled_for)) free(packet);
}

mesh::Packet *StaticPoolPacketManager::getNextInbound(uint32_t now) {
    return rx_queue.get(now);
}

// Skips packets already due, so `at` is the next time at which another one becomes ready.
bool StaticPoolPacketManager::getNextOutboundAfter(uint32_t now, uint32_t &at) const {
    return send_queue.earliestAfter(now, false, at);
}

bool StaticPoolPacketManager::getNextInboundAt(uint32_t &at) const {
    // With `any` true the 0 is not used as a time; the result may lie in the past when a packet is
    // already waiting.
    return rx_queue.earliestAfter(0, true, at);
}
