#include "kivra/EtherLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "kivra/MonoClock.h"
#include "kivra/NetAddress.h"

namespace kivra {

namespace {

uint64_t randomSession() {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd() ^ monoNowUs();
}

}  // namespace

EtherLink::EtherLink(int fd, int node_id, uint64_t session)
    : _fd(fd), _node_id(node_id), _session(session) {}

EtherLink::~EtherLink() {
    if (_fd >= 0) close(_fd);
}

std::unique_ptr<EtherLink> EtherLink::open(int node_id, const std::string &bind_addr,
                                           const std::string &ether_addr, std::string *error) {
    sockaddr_in local{};
    sockaddr_in remote{};
    if (!parseHostPort(bind_addr, true, &local)) {
        *error = "malformed bind address '" + bind_addr + "'";
        return nullptr;
    }
    if (!parseHostPort(ether_addr, false, &remote)) {
        *error = "malformed ether address '" + ether_addr + "' (expected HOST:PORT)";
        return nullptr;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    // A connected socket receives only from the ether and reports its absence as ECONNREFUSED.
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        *error = std::string("bind/connect: ") + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    std::unique_ptr<EtherLink> link(new EtherLink(fd, node_id, randomSession()));
    const uint64_t start = monoNowUs();
    uint64_t next_join = start;
    for (;;) {
        const uint64_t now = monoNowUs();
        if (now - start >= kJoinWaitUs) break;
        if (now >= next_join) {
            link->sendJoin(now);
            next_join = now + kJoinRetryUs;
        }
        pollfd p{fd, POLLIN, 0};
        const uint64_t until = std::min(next_join, start + kJoinWaitUs);
        const int timeout_ms = static_cast<int>((until - std::min(until, now) + 999) / 1000);
        if (poll(&p, 1, timeout_ms) > 0) {
            uint8_t buf[wire::kMaxDatagram];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) continue;
            const std::optional<wire::Message> m = wire::decode(buf, size_t(n));
            if (!m) continue;
            if (const auto *ack = std::get_if<wire::JoinAck>(&*m)) {
                if (ack->session == link->_session) {
                    link->onJoined(*ack, monoNowUs());
                    return link;
                }
            }
        }
    }
    *error = "no answer from the ether at " + ether_addr;
    return nullptr;
}

void EtherLink::send(const wire::Message &m) {
    uint8_t buf[wire::kMaxDatagram];
    const size_t n = wire::encode(m, buf, sizeof buf);
    if (n == 0) return;
    // Loss is tolerated like radio loss.
    if (::send(_fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
        _last_sent_us = monoNowUs();
    else if (errno == ECONNREFUSED)
        refused(monoNowUs());
}

// The host says nothing listens at the ether's address (it ended, or restarts): join again
// from now on instead of waiting for the next heartbeat, so that a restarted ether finds this
// station as soon as it is back.
void EtherLink::refused(uint64_t now_us) {
    if (!_joined) return;
    _joined = false;
    _next_join_us = now_us;
}

void EtherLink::sendJoin(uint64_t now_us) {
    send(wire::Join{_node_id, _session, monoNowUs()});
    if (_join_sent_us == 0) _join_sent_us = now_us;  // the earliest join the next ack may answer
    _next_join_us = now_us + kJoinRetryUs;
}

// The remote clock reading must fall between our send and our receipt (with a little slack):
// clocks of different hosts or boots are off by far more than that.
bool EtherLink::sameClock(uint64_t sent_us, uint64_t remote_us, uint64_t received_us) {
    constexpr uint64_t kSlackUs = 1000;
    return remote_us + kSlackUs >= sent_us && remote_us <= received_us + kSlackUs;
}

void EtherLink::onJoined(const wire::JoinAck &ack, uint64_t now_us) {
    _shared_clock = sameClock(_join_sent_us, ack.mono_us, now_us);
    _clock = ack.clock;
    _join_sim_now_us = ack.sim_now_us;
    _rng_seed = ack.rng_seed;
    _rtc_epoch_s = ack.rtc_epoch_s;
    _join_sent_us = 0;
    _joined = true;
    _epoch = ack.epoch;
    ++_joins;
    if (ack.heartbeat_ms != 0) _heartbeat_us = uint64_t{ack.heartbeat_ms} * 1000;
    _last_heard_us = now_us;
    _next_heartbeat_us = now_us + _heartbeat_us;
    if (_have_report) sendReport();
}

// A station hears every frame of its neighbourhood, one datagram each, and is woken for most
// of them: reading in batches, a short batch shows the queue empty, which spares the call that
// would only say so.
void EtherLink::handleReadable(uint64_t now_us, LinkListener &listener) {
    constexpr unsigned kBatch = 8;
    uint8_t bufs[kBatch][wire::kMaxDatagram];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    for (;;) {
        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i] = iovec{bufs[i], sizeof bufs[i]};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(_fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == ECONNREFUSED) refused(now_us);
            continue;
        }
        for (int i = 0; i < n; ++i) handleDatagram(bufs[i], msgs[i].msg_len, now_us, listener);
        if (unsigned(n) < kBatch) return;
    }
}

void EtherLink::handleDatagram(const uint8_t *buf, size_t len, uint64_t now_us,
                               LinkListener &listener) {
    const std::optional<wire::Message> m = wire::decode(buf, len);
    if (!m) return;
    if (const auto *f = std::get_if<wire::Frame>(&*m)) {
        _last_heard_us = now_us;
        listener.onFrame(*f, now_us);
    } else if (const auto *s = std::get_if<wire::FrameSpoil>(&*m)) {
        listener.onFrameSpoil(*s, now_us);
    } else if (const auto *e = std::get_if<wire::FrameEnd>(&*m)) {
        _last_heard_us = now_us;
        listener.onFrameEnd(*e, now_us);
    } else if (const auto *g = std::get_if<wire::Grant>(&*m)) {
        if (g->session != _session) return;
        _last_heard_us = now_us;
        listener.onGrant(g->now_us);
    } else if (const auto *ack = std::get_if<wire::JoinAck>(&*m)) {
        if (ack->session == _session) onJoined(*ack, now_us);
    } else if (const auto *hb = std::get_if<wire::HeartbeatAck>(&*m)) {
        if (hb->session != _session) return;
        if (hb->epoch != _epoch) {
            _joined = false;  // another ether answers now
            sendJoin(now_us);
        } else {
            _last_heard_us = now_us;
        }
    } else if (const auto *nj = std::get_if<wire::NotJoined>(&*m)) {
        if (nj->session != _session) return;
        _joined = false;
        sendJoin(now_us);
    }
}

// Any traffic is proof of life: the ether counts every message of a joined station, and every
// frame, verdict or grant shows the ether is there. A heartbeat goes only when one direction
// has been quiet for a whole interval.
void EtherLink::tick(uint64_t now_us) {
    if (_joined && now_us - _last_heard_us > linkLostUs()) _joined = false;
    if (_joined) {
        if (now_us >= _next_heartbeat_us) {
            const uint64_t quiet_since = std::min(_last_heard_us, _last_sent_us);
            if (now_us - std::min(now_us, quiet_since) >= _heartbeat_us) {
                send(wire::Heartbeat{_node_id, _session});
                _next_heartbeat_us = now_us + _heartbeat_us;
            } else {
                _next_heartbeat_us = quiet_since + _heartbeat_us;
            }
        }
    } else if (now_us >= _next_join_us) {
        sendJoin(now_us);
    }
}

uint64_t EtherLink::nextTickUs() const {
    const uint64_t lost_at = _last_heard_us + linkLostUs() + 1;
    if (_joined) return std::min(_next_heartbeat_us, lost_at);
    return _next_join_us;
}

void EtherLink::leave() {
    send(wire::Leave{_node_id, _session});
    _joined = false;
}

void EtherLink::sendWait(uint64_t until_us) {
    send(wire::Wait{_node_id, _session, until_us});
}

void EtherLink::sendWake() {
    send(wire::Wake{_node_id, _session});
}

uint64_t EtherLink::eventNowUs() const {
    return _sim_now != nullptr ? _sim_now->load() : monoNowUs();
}

void EtherLink::reportRadio(const RadioReport &report) {
    _report = report;
    _have_report = true;
    sendReport();
}

void EtherLink::sendReport() {
    // A state of unknown beginning holds at least from now on; the chip model runs on the
    // station's time base (CLOCK_MONOTONIC or simulated time), so its times go out as they are.
    const uint64_t now = eventNowUs();
    const uint64_t at = _report.at_us != 0 && _report.at_us <= now ? _report.at_us : now;
    wire::RadioState s{_node_id, _session,
                       static_cast<uint32_t>(std::min<uint64_t>(now - at, UINT32_MAX)), at,
                       _report};
    send(s);
}

void EtherLink::transmitStart(const TxFrame &frame) {
    wire::TxStart t;
    t.node_id = _node_id;
    t.session = _session;
    t.seq = frame.seq;
    const uint64_t now = eventNowUs();
    t.age_us = static_cast<uint32_t>(now > frame.start_us ? now - frame.start_us : 0);
    t.start_mono_us = frame.start_us;  // on the chip model's time base, like `now`
    t.airtime_us = static_cast<uint32_t>(frame.airtime_us);
    t.tx_power_dbm = frame.tx_power_dbm;
    t.cfg = frame.cfg;
    t.payload = frame.payload;
    send(t);
}

void EtherLink::transmitAbort(uint32_t seq, uint64_t at_us) {
    const uint64_t now = eventNowUs();
    send(wire::TxAbort{_node_id, _session, seq,
                       static_cast<uint32_t>(now > at_us ? now - at_us : 0)});
}

}  // namespace kivra
