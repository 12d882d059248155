// EtherLink: a station's UDP link to the ether. It joins, keeps the membership alive with
// heartbeats, joins again by itself when the ether restarts or stops answering, and carries the
// chip model's MediumPort calls as datagrams. It has no thread: the Station polls fd(), calls
// handleReadable() and tick(), and serialises every call under its own lock.
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kivra/EtherProtocol.h"
#include "kivra/MediumPort.h"

namespace kivra {

class LinkListener {
  public:
    virtual ~LinkListener() = default;
    virtual void onFrame(const wire::Frame &frame, uint64_t now_us) = 0;
    virtual void onFrameSpoil(const wire::FrameSpoil &spoil, uint64_t now_us) = 0;
    virtual void onFrameEnd(const wire::FrameEnd &verdict, uint64_t now_us) = 0;
    // Virtual time: the ether lets the station run at sim_now_us.
    virtual void onGrant(uint64_t /*sim_now_us*/) {}
};

class EtherLink final : public MediumPort {
  public:
    static constexpr uint64_t kJoinWaitUs = 1900000;  // give up a first join after this
    static constexpr uint64_t kJoinRetryUs = 200000;
    static constexpr uint64_t kHeartbeatUs = 500000;
    // No answer this long (or three heartbeats and a margin, if longer): join again.
    static constexpr uint64_t kLinkLostUs = 1600000;

    // Opens the socket and joins; blocks for at most kJoinWaitUs. Null with *error set on failure.
    static std::unique_ptr<EtherLink> open(int node_id, const std::string &bind_addr,
                                           const std::string &ether_addr, std::string *error);
    ~EtherLink() override;

    int fd() const { return _fd; }
    void handleReadable(uint64_t now_us, LinkListener &listener);
    void tick(uint64_t now_us);
    uint64_t nextTickUs() const;
    void leave();

    bool joined() const { return _joined; }
    uint32_t joins() const { return _joins; }
    uint64_t epoch() const { return _epoch; }
    // True when the ether runs on this host's CLOCK_MONOTONIC, so that its absolute frame times
    // can be used as they are (no network delay in them).
    bool sharedClock() const { return _shared_clock; }
    int nodeId() const { return _node_id; }

    // What the ether said about time when the station joined.
    bool virtualTime() const { return _clock == wire::ClockMode::kVirtual; }
    uint64_t joinSimNowUs() const { return _join_sim_now_us; }
    uint64_t rngSeed() const { return _rng_seed; }
    int64_t rtcEpochS() const { return _rtc_epoch_s; }
    // Virtual time: the times of reports and transmissions are read from here (the chip model
    // runs on simulated time); liveness (heartbeats, joins) stays on the host clock.
    void useSimTime(const std::atomic<uint64_t> *sim_now_us) { _sim_now = sim_now_us; }
    void sendWait(uint64_t until_us);
    void sendWake();

    void reportRadio(const RadioReport &report) override;
    void transmitStart(const TxFrame &frame) override;
    void transmitAbort(uint32_t seq, uint64_t at_us) override;

  private:
    EtherLink(int fd, int node_id, uint64_t session);
    void send(const wire::Message &m);
    uint64_t linkLostUs() const { return std::max(kLinkLostUs, 3 * _heartbeat_us + 100000); }
    void sendReport();
    void handleDatagram(const uint8_t *buf, size_t len, uint64_t now_us, LinkListener &listener);
    void refused(uint64_t now_us);
    void sendJoin(uint64_t now_us);
    void onJoined(const wire::JoinAck &ack, uint64_t now_us);
    static bool sameClock(uint64_t sent_us, uint64_t remote_us, uint64_t received_us);
    uint64_t eventNowUs() const;

    int _fd;
    int _node_id;
    uint64_t _session;
    bool _joined = false;
    uint64_t _epoch = 0;
    uint32_t _joins = 0;
    uint64_t _heartbeat_us = kHeartbeatUs;
    uint64_t _last_heard_us = 0;
    uint64_t _next_heartbeat_us = 0;
    uint64_t _last_sent_us = 0;
    uint64_t _next_join_us = 0;
    uint64_t _join_sent_us = 0;
    bool _shared_clock = false;
    RadioReport _report;
    bool _have_report = false;
    wire::ClockMode _clock = wire::ClockMode::kReal;
    uint64_t _join_sim_now_us = 0;
    uint64_t _rng_seed = 0;
    int64_t _rtc_epoch_s = 0;
    const std::atomic<uint64_t> *_sim_now = nullptr;
};

}  // namespace kivra
