#pragma once

#include "PacketManager.h"
#include "PacketQueue.h"

// The node's packet pool: every packet is created here once and moves between the free
// queue, the outbound queue, the inbound queue and the code currently using it.
class StaticPoolPacketManager : public mesh::PacketManager {
    PacketQueue unused, send_queue, rx_queue;
    mesh::Packet *_packets;  // the whole pool, created once

  public:
    explicit StaticPoolPacketManager(int pool_size);
    ~StaticPoolPacketManager() { delete[] _packets; }
    StaticPoolPacketManager(const StaticPoolPacketManager &) = delete;
    StaticPoolPacketManager &operator=(const StaticPoolPacketManager &) = delete;

    mesh::Packet *allocNew() override;
    void free(mesh::Packet *packet) override;
    void queueOutbound(mesh::Packet *packet, uint8_t priority, uint32_t scheduled_for) override;
    mesh::Packet *getNextOutbound(uint32_t now) override;
    int getOutboundCount(uint32_t now) const override;
    int getOutboundTotal() const override;
    int getFreeCount() const override;
    mesh::Packet *getOutboundByIdx(int i) override;
    mesh::Packet *removeOutboundByIdx(int i) override;
    void queueInbound(mesh::Packet *packet, uint32_t scheduled_for) override;
    mesh::Packet *getNextInbound(uint32_t now) override;
    bool getNextOutboundAfter(uint32_t now, uint32_t &at) const override;
    bool getNextInboundAt(uint32_t &at) const override;
};
