#pragma once

#include <cstddef>
#include <cstdint>

#include "Dispatcher.h"
#include "Identity.h"
#include "MeshTables.h"

namespace mesh {

// The routing layer: decides for each received packet whether it is for this node (and
// opens it for the application's hooks), whether to pass it on and how; and builds and
// sends this node's own packets. The base class never forwards anything:
// allowPacketForward() is false until an application says otherwise.
class Mesh : public Dispatcher {
  public:
    static constexpr int MAX_SEARCH_CHANNELS = 4;
    // Each extra acknowledgement on a direct route goes this much later than the one before.
    static constexpr uint32_t ACK_REPEAT_SPACING_MS = 300;
    static constexpr uint32_t PATH_RETURN_ANSWER_DELAY_MS = 500;
    static constexpr uint8_t TRACE_PRIORITY = 5;
    static constexpr int MAX_HASH_COUNT = 63;

    Mesh(Radio &radio, MillisecondClock &ms, RNG &rng, RTCClock &rtc, PacketManager &mgr,
         MeshTables &tables);

    MeshTables *getTables() const { return _tables; }
    RNG *getRNG() const { return _rng; }
    RTCClock *getRTCClock() const { return _rtc; }

    // Construction: a packet from the pool with header and payload written, or null when a
    // size limit or the payload type is wrong (nothing taken from the pool) or the pool is
    // empty. Route type and path are set by the send functions.
    Packet *createDatagram(uint8_t type, const Identity &dest, const uint8_t *secret,
                           const uint8_t *data, size_t data_len);
    Packet *createAnonDatagram(uint8_t type, const LocalIdentity &sender, const Identity &dest,
                               const uint8_t *secret, const uint8_t *data, size_t data_len);
    Packet *createGroupDatagram(uint8_t type, const GroupChannel &channel, const uint8_t *data,
                                size_t data_len);
    Packet *createPathReturn(const uint8_t *dest_hash, const uint8_t *secret, const uint8_t *path,
                             uint8_t path_len, uint8_t extra_type, const uint8_t *extra,
                             size_t extra_len);
    Packet *createPathReturn(const Identity &dest, const uint8_t *secret, const uint8_t *path,
                             uint8_t path_len, uint8_t extra_type, const uint8_t *extra,
                             size_t extra_len);
    Packet *createAdvert(const LocalIdentity &id, const uint8_t *app_data, size_t app_data_len);
    Packet *createAck(const uint8_t *ack, size_t len);
    Packet *createAck(uint32_t ack_crc);
    Packet *createMultiAck(const uint8_t *ack, size_t len, uint8_t remaining);
    Packet *createTrace(uint32_t tag, uint32_t auth_code, uint8_t flags);
    Packet *createRawData(const uint8_t *data, size_t len);
    Packet *createControlData(const uint8_t *data, size_t len);

    // Sending: the packet belongs to the dispatcher afterwards, sent or released. Each send
    // marks the packet seen so that a neighbour's repeat of it is ignored here.
    void sendFlood(Packet *packet, uint32_t delay_millis = 0, uint8_t path_hash_size = 1);
    void sendFlood(Packet *packet, const uint16_t (&transport_codes)[2], uint32_t delay_millis = 0,
                   uint8_t path_hash_size = 1);
    // path_len is a path length byte, except for a trace, where it is a plain count of
    // route-hash bytes that go into the payload.
    void sendDirect(Packet *packet, const uint8_t *path, uint8_t path_len,
                    uint32_t delay_millis = 0);
    void sendZeroHop(Packet *packet, uint32_t delay_millis = 0);
    void sendZeroHop(Packet *packet, const uint16_t (&transport_codes)[2],
                     uint32_t delay_millis = 0);

    LocalIdentity self_id;

  protected:
    DispatcherAction onRecvPacket(Packet *packet) override;
    uint32_t getCADFailRetryDelay() const override;

    // Hooks, all neutral by default. Packets passed in are borrowed for the call.
    virtual bool filterRecvFloodPacket(Packet *packet);
    virtual bool allowPacketForward(const Packet *packet);
    virtual uint32_t getRetransmitDelay(const Packet *packet);
    virtual uint32_t getDirectRetransmitDelay(const Packet *packet);
    virtual uint8_t getExtraAckTransmitCount() const;
    virtual int searchPeersByHash(const uint8_t *hash);
    virtual void getPeerSharedSecret(uint8_t *dest_secret, int peer_idx);
    // data has room for one more byte after len.
    virtual void onPeerDataRecv(Packet *packet, uint8_t type, int sender_idx, const uint8_t *secret,
                                uint8_t *data, size_t len);
    virtual void onTraceRecv(Packet *packet, uint32_t tag, uint32_t auth_code, uint8_t flags,
                             const uint8_t *path_snrs, const uint8_t *path_hashes,
                             uint8_t path_len);
    // True asks for a path return of our own in answer (only for one that came by flood).
    virtual bool onPeerPathRecv(Packet *packet, int sender_idx, const uint8_t *secret,
                                uint8_t *path, uint8_t path_len, uint8_t extra_type, uint8_t *extra,
                                uint8_t extra_len);
    virtual void onAdvertRecv(Packet *packet, const Identity &id, uint32_t timestamp,
                              const uint8_t *app_data, size_t app_data_len);
    virtual void onAnonDataRecv(Packet *packet, const uint8_t *secret, const Identity &sender,
                                uint8_t *data, size_t len);
    virtual void onPathRecv(Packet *packet, Identity &sender, uint8_t *path, uint8_t path_len,
                            uint8_t extra_type, uint8_t *extra, uint8_t extra_len);
    virtual void onControlDataRecv(Packet *packet);
    virtual void onRawDataRecv(Packet *packet);
    virtual int searchChannelsByHash(const uint8_t *hash, GroupChannel channels[], int max_matches);
    virtual void onGroupDataRecv(Packet *packet, uint8_t type, const GroupChannel &channel,
                                 uint8_t *data, size_t len);
    virtual void onAckRecv(Packet *packet, uint32_t ack_crc);

    // The flood forwarding step: appends our hash and retransmits, or releases.
    DispatcherAction routeRecvPacket(Packet *packet);
    void removeSelfFromPath(Packet *packet);
    // Repeats a direct acknowledgement (our hash already removed) as new packets.
    void routeDirectRecvAcks(Packet *packet, uint32_t delay_millis);

    RTCClock *_rtc;
    RNG *_rng;
    MeshTables *_tables;

  private:
    DispatcherAction onRecvTrace(Packet *packet);
    DispatcherAction onRecvDirectNextHop(Packet *packet);
    DispatcherAction onRecvPeerDatagram(Packet *packet);
    DispatcherAction onRecvAdvert(Packet *packet);
    DispatcherAction onRecvGroupDatagram(Packet *packet);
    DispatcherAction onRecvAnonDatagram(Packet *packet);
    void onRecvMultiAck(Packet *packet);
    // Delivers a path return's plaintext; false when its inner path does not fit.
    bool deliverPathReturn(Packet *packet, int sender_idx, const uint8_t *secret, uint8_t *plain,
                           int plain_len);
    void routeDirectMultiAck(Packet *packet);
    Packet *createSealed(uint8_t type, const uint8_t *prefix, int prefix_len, const uint8_t *secret,
                         const uint8_t *data, size_t data_len);
    Packet *createPlain(uint8_t type, const uint8_t *data, size_t len);
    void queueSend(Packet *packet, uint8_t route_type, uint8_t priority, uint32_t delay_millis);
};

}  // namespace mesh
