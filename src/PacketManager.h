#pragma once

#include <cstdint>

#include "Packet.h"

namespace mesh {

// The packet pool and its outbound (priority + time) and inbound (time) queues.
// Times are the low 32 bits of the millisecond clock.
class PacketManager {
  public:
    virtual Packet *allocNew() = 0;
    virtual void free(Packet *packet) = 0;
    virtual void queueOutbound(Packet *packet, uint8_t priority, uint32_t scheduled_for) = 0;
    virtual Packet *getNextOutbound(uint32_t now) = 0;
    // now == 0xFFFFFFFF counts every queued packet.
    virtual int getOutboundCount(uint32_t now) const = 0;
    virtual int getOutboundTotal() const = 0;
    virtual int getFreeCount() const = 0;
    virtual Packet *getOutboundByIdx(int i) = 0;
    virtual Packet *removeOutboundByIdx(int i) = 0;
    virtual void queueInbound(Packet *packet, uint32_t scheduled_for) = 0;
    virtual Packet *getNextInbound(uint32_t now) = 0;
    virtual bool getNextOutboundAfter(uint32_t now, uint32_t &at) const {
        (void)now;
        (void)at;
        return false;
    }
    virtual bool getNextInboundAt(uint32_t &at) const {
        (void)at;
        return false;
    }
};

}  // namespace mesh
