#include "quorrel/EtherServer.h"

#include <linux/errqueue.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <utility>

#include "kivra/MonoClock.h"
#include "kivra/NetAddress.h"
#include "kivra/air/TimeOnAir.h"

namespace quorrel {

namespace wire = kivra::wire;

namespace {

constexpr uint64_t kSweepUs = 250000;
// The medium's timer fires this much before a decision falls due, and the last stretch is
// waited out awake (polling the socket without sleeping): waking a sleeping thread, and on a
// virtual machine a halted CPU, often takes hundreds of microseconds, which would make every
// verdict that late. Costs this much CPU time per decision at most.
constexpr uint64_t kWakeEarlyUs = 400;
// FRAME datagrams are not urgent: a receiver needs a frame's energy only by the end of its
// preamble (at least five symbols, 1.28 ms at SF7 / 500 kHz, later), while a verdict is late
// by however long it waits. So frames (and heartbeat answers, needed within a second) wait
// while a decision is near, and at most this long: on a loaded host each datagram can cost
// tens of microseconds to deliver.
constexpr uint64_t kQuietBeforeDecisionUs = 1500;
constexpr uint64_t kFrameHoldUs = 1000;
// Full records of decisions (outcome log, capture, counters) are written when quiet too, but
// never wait longer than this.
constexpr uint64_t kRecordHoldUs = 50000;
// Virtual time: what one station may have queued at the ether, reports of one moment and frame
// messages for its next grant. Far above what a chip produces (a handful per moment, and frames
// only from stations on air at once).
constexpr uint32_t kMaxRoundPerStation = 256;
constexpr size_t kMaxHeld = 4096;
// Transmissions whose (station, seq) a TX_ABORT can still name: far more than are on air at once.
constexpr size_t kTxIdsKept = 4096;

int16_t centi(double v) {
    return static_cast<int16_t>(std::clamp<long>(std::lround(v * 100.0), -32768, 32767));
}

}  // namespace

EtherServer::EtherServer(Options options, std::unique_ptr<Medium> medium)
    : _options(std::move(options)), _medium(std::move(medium)), _tx_ids(kTxIdsKept) {
    _speed = _options.speed;
    std::random_device rd;
    _epoch = (uint64_t{rd()} << 32) ^ rd() ^ kivra::monoNowUs();
}

EtherServer::~EtherServer() {
    _sender.reset();  // sends what is queued, then its thread ends
    for (int fd : {_fd, _wake_fd, _timer_fd}) {
        if (fd >= 0) close(fd);
    }
}

bool EtherServer::bind(std::string *error) {
    if (!kivra::parseHostPort(_options.listen, true, &_local)) {
        *error = "malformed listen address '" + _options.listen + "' (expected HOST:PORT)";
        return false;
    }
    _fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    _wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    _timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (_fd < 0 || _wake_fd < 0 || _timer_fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // No SO_REUSEADDR: on UDP it would let a second ether bind the same port and silently
    // split the stations between the two; a port in use must fail here instead.
    // Bursts of frames to and from many stations. The forced sizes pass the host's limit
    // (net.core.rmem_max) where the ether may do so; elsewhere the limit caps the plain ones.
    const int buffer = 32 << 20;
    if (setsockopt(_fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0)
        setsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (setsockopt(_fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // A station killed without LEAVE would otherwise be noticed only by its silence (the
    // station time-out, tens of seconds, during which a virtual run stands still): the host's
    // "port unreachable" for a datagram to it says so at once.
    const int one = 1;
    setsockopt(_fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
    if (::bind(_fd, reinterpret_cast<sockaddr *>(&_local), sizeof _local) != 0) {
        *error = "cannot listen on " + _options.listen + ": " + std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof _local;
    getsockname(_fd, reinterpret_cast<sockaddr *>(&_local), &len);
    _port = ntohs(_local.sin_port);
    if (!_options.virtual_time && _options.send_thread)
        _sender = std::make_unique<DatagramSender>(_fd);
    return true;
}

std::string EtherServer::address() const {
    return kivra::formatAddress(_local);
}

void EtherServer::stop() {
    _stop = true;
    const uint64_t one = 1;
    if (_wake_fd >= 0) (void)!write(_wake_fd, &one, sizeof one);
}

void EtherServer::requestReport() {
    _report = true;
    const uint64_t one = 1;
    if (_wake_fd >= 0) (void)!write(_wake_fd, &one, sizeof one);
}

void EtherServer::requestControl() {
    _control = true;
    const uint64_t one = 1;
    if (_wake_fd >= 0) (void)!write(_wake_fd, &one, sizeof one);
}

EtherServer::Counters EtherServer::counters() const {
    std::lock_guard<std::mutex> lock(_counters_mu);
    return _counters;
}

void EtherServer::run() {
    if (_options.virtual_time) {
        runVirtual();
        return;
    }
    if (_options.realtime) kivra::tuneTimingThread();
    pollfd fds[3] = {{_fd, POLLIN, 0}, {_wake_fd, POLLIN, 0}, {_timer_fd, POLLIN, 0}};
    uint64_t next_sweep = kivra::monoNowUs() + kSweepUs;
    while (!_stop) {
        const uint64_t now = kivra::monoNowUs();
        const std::optional<uint64_t> due = _medium->nextDeadlineUs();
        const bool awake = due && *due <= now + kWakeEarlyUs;
        int timeout_ms =
            awake || next_sweep <= now ? 0 : static_cast<int>((next_sweep - now + 999) / 1000);
        // Held frames and records go soon.
        if (_frames.count > 0 || _medium->pendingSinceUs()) timeout_ms = std::min(timeout_ms, 1);
        if (poll(fds, 3, timeout_ms) < 0 && errno != EINTR) break;
        if (_stop) break;
        if ((fds[2].revents & POLLIN) != 0) {
            uint64_t expirations;
            (void)!read(_timer_fd, &expirations, sizeof expirations);
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t v;
            (void)!read(_wake_fd, &v, sizeof v);
        }
        if ((fds[0].revents & POLLERR) != 0) dropUnreachable();
        if ((fds[0].revents & POLLIN) != 0) receiveAll(false);
        _now_us = kivra::monoNowUs();
        _medium->advance(_now_us, *this);
        flush();
        flushFrames(false);
        catchUp(false);
        if (_control.exchange(false) && _control_handler) _control_handler(_now_us);
        if (_report.exchange(false) && _report_handler) {
            catchUp(true);
            _report_handler(_now_us);
        }
        if (_now_us >= next_sweep) {
            sweep(_now_us);
            next_sweep = _now_us + kSweepUs;
        }
        armMediumTimer();
    }
}

void EtherServer::finish(uint64_t until_us) {
    _now_us = until_us;
    _medium->advance(until_us, *this);
    flush();
    flushFrames(true);
    catchUp(true);
}

void EtherServer::catchUp(bool force) {
    const std::optional<uint64_t> since = _medium->pendingSinceUs();
    if (!since) return;
    const uint64_t now = kivra::monoNowUs();
    const std::optional<uint64_t> due = _medium->nextDeadlineUs();
    const bool quiet = !due || *due > now + kQuietBeforeDecisionUs;
    if (force || quiet || now >= *since + kRecordHoldUs) _medium->catchUp(*this);
}

// Re-armed only when the deadline changes: most passes (heartbeats, frames) leave it as it was.
void EtherServer::armMediumTimer() {
    uint64_t at_us = 0;
    if (const std::optional<uint64_t> d = _medium->nextDeadlineUs())
        at_us = std::max<uint64_t>(*d - std::min(*d, kWakeEarlyUs), 1);
    if (at_us == _armed_us) return;
    _armed_us = at_us;
    itimerspec timer{};
    if (at_us != 0) timer.it_value = kivra::monoTimespec(at_us);
    timerfd_settime(_timer_fd, TFD_TIMER_ABSTIME, &timer, nullptr);
}

void EtherServer::sweep(uint64_t now_us) {
    if (_options.virtual_time) {
        // Dropped stations must not hold time back.
        const uint64_t timeout_us = uint64_t{_options.station_timeout_ms} * 1000;
        for (auto &[node, st] : _stations.all())
            if (now_us - st.last_heard_us > timeout_us) forget(st);
    }
    for (int node : _stations.expire(now_us, uint64_t{_options.station_timeout_ms} * 1000)) {
        _medium->stationLeft(node, mediumNow(now_us));
        if (_options.verbose) std::printf("ether: station %d timed out\n", node);
        std::lock_guard<std::mutex> lock(_counters_mu);
        ++_counters.expired;
    }
    std::lock_guard<std::mutex> lock(_counters_mu);
    _counters.stations = static_cast<uint32_t>(_stations.size());
}

void EtherServer::process(const uint8_t *data, size_t len, const sockaddr_in &from,
                          uint64_t now_us) {
    handleDatagram(data, len, from, now_us);
    _medium->advance(now_us, *this);
    flush();
    flushFrames(true);
    catchUp(true);
}

std::optional<wire::Message> EtherServer::accept(const uint8_t *data, size_t len) {
    std::optional<wire::Message> m = wire::decode(data, len);
    const bool for_ether =
        m &&
        (std::holds_alternative<wire::Join>(*m) || std::holds_alternative<wire::Heartbeat>(*m) ||
         std::holds_alternative<wire::Leave>(*m) || std::holds_alternative<wire::RadioState>(*m) ||
         std::holds_alternative<wire::Wait>(*m) || std::holds_alternative<wire::Wake>(*m) ||
         std::holds_alternative<wire::TxStart>(*m) || std::holds_alternative<wire::TxAbort>(*m) ||
         std::holds_alternative<wire::StatsRequest>(*m));
    std::lock_guard<std::mutex> lock(_counters_mu);
    ++_counters.datagrams;
    if (!for_ether) {
        ++_counters.malformed;
        return std::nullopt;
    }
    return m;
}

bool EtherServer::membership(const wire::Message &m) {
    return std::holds_alternative<wire::Join>(m) || std::holds_alternative<wire::Heartbeat>(m) ||
           std::holds_alternative<wire::StatsRequest>(m);
}

void EtherServer::handleDatagram(const uint8_t *data, size_t len, const sockaddr_in &from,
                                 uint64_t now_us) {
    const std::optional<wire::Message> m = accept(data, len);
    if (!m) return;
    _now_us = mediumNow(now_us);
    handle(*m, from, now_us);
    std::lock_guard<std::mutex> lock(_counters_mu);
    _counters.stations = static_cast<uint32_t>(_stations.size());
}

void EtherServer::receiveAll(bool lockstep) {
    constexpr size_t kBatch = 64;
    struct Slot {
        uint8_t bytes[2048];
        sockaddr_in from;
    };
    static thread_local std::vector<Slot> slots(kBatch);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    std::optional<wire::Message> decoded[kBatch];
    // The host drops only when the buffer is full, and a full buffer reads back as full
    // batches: only a call that met one asks the kernel for its drop count.
    bool met_full_batch = false;
    for (;;) {
        for (size_t i = 0; i < kBatch; ++i) {
            iov[i] = iovec{slots[i].bytes, sizeof slots[i].bytes};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = &slots[i].from;
            msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(_fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == ECONNREFUSED) {
            // A reported "unreachable", not the end of the queue.
            dropUnreachable();
            continue;
        }
        if (n <= 0) {
            if (met_full_batch) noteSocketDrops();
            return;
        }
        if (lockstep) {
            // Radio messages only join the round here, so order is all that matters: a
            // station's messages are handled as it sent them.
            for (int i = 0; i < n; ++i) {
                handleDatagram(slots[i].bytes, msgs[i].msg_len, slots[i].from, kivra::monoNowUs());
                flush();
                flushFrames(true);
            }
        } else {
            // Joins and heartbeats first: however much medium work the rest of the batch
            // brings, no station waits for it to be answered.
            for (int i = 0; i < n; ++i) {
                decoded[i] = accept(slots[i].bytes, msgs[i].msg_len);
                if (!decoded[i] || !membership(*decoded[i])) continue;
                const uint64_t now = kivra::monoNowUs();
                _now_us = now;
                handle(*decoded[i], slots[i].from, now);
                decoded[i].reset();
            }
            flush();
            flushFrames(false);
            for (int i = 0; i < n; ++i) {
                if (!decoded[i]) continue;
                const uint64_t now = kivra::monoNowUs();
                _now_us = now;
                handle(*decoded[i], slots[i].from, now);
                decoded[i].reset();
                flush();
            }
            std::lock_guard<std::mutex> lock(_counters_mu);
            _counters.stations = static_cast<uint32_t>(_stations.size());
        }
        if (size_t(n) < kBatch) {
            if (met_full_batch) noteSocketDrops();
            return;
        }
        met_full_batch = true;
    }
}

void EtherServer::dropUnreachable() {
    for (;;) {
        sockaddr_in to{};
        uint8_t payload[64];
        alignas(cmsghdr) char control[256];
        iovec iov{payload, sizeof payload};
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof to;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (recvmsg(_fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
        bool refused = false;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
            sock_extended_err e{};
            std::memcpy(&e, CMSG_DATA(c), sizeof e);
            refused = refused || (e.ee_origin == SO_EE_ORIGIN_ICMP && e.ee_errno == ECONNREFUSED);
        }
        if (!refused) continue;
        StationEntry *st = nullptr;
        for (auto &[n, entry] : _stations.all()) {
            if (entry.address.sin_addr.s_addr == to.sin_addr.s_addr &&
                entry.address.sin_port == to.sin_port) {
                st = &entry;
                break;
            }
        }
        if (st == nullptr) continue;
        const int node = st->node;
        const uint64_t session = st->session;
        forget(*st);
        _stations.remove(node, session);
        _medium->stationLeft(node, _now_us);
        if (_options.verbose) std::printf("ether: station %d is gone (its port is closed)\n", node);
        std::lock_guard<std::mutex> lock(_counters_mu);
        ++_counters.expired;
        _counters.stations = static_cast<uint32_t>(_stations.size());
    }
}

void EtherServer::noteSocketDrops() {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    if (getsockopt(_fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
        len < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t))
        return;
    const uint64_t total = info[SK_MEMINFO_DROPS];  // since the socket opened
    std::lock_guard<std::mutex> lock(_counters_mu);
    if (total <= _counters.socket_dropped) return;
    // Said at once: in virtual time a lost WAIT or GRANT stops time for good, and in real time
    // lost reports and frames are losses the medium never decided.
    std::fprintf(stderr,
                 "ether: the host dropped %llu datagrams before the ether could read them (%llu "
                 "in all; receive buffer full: raise net.core.rmem_max or run the ether as "
                 "root)\n",
                 static_cast<unsigned long long>(total - _counters.socket_dropped),
                 static_cast<unsigned long long>(total));
    _counters.socket_dropped = total;
}

// Datagrams are queued and leave together (flush), so that a frame's burst to every station
// in range costs one system call per batch instead of one per station.
void EtherServer::sendTo(const sockaddr_in &to, const wire::Message &m) {
    enqueue(_urgent, to, m);
}

void EtherServer::enqueue(OutQueue &q, const sockaddr_in &to, const wire::Message &m) {
    if (q.count == q.items.size()) q.items.emplace_back();
    Outgoing &o = q.items[q.count];
    o.len = wire::encode(m, o.bytes, sizeof o.bytes);
    if (o.len == 0) return;
    o.to = to;
    if (q.count == 0) q.since_us = kivra::monoNowUs();
    ++q.count;
}

void EtherServer::flush() {
    send(_urgent);
}

void EtherServer::flushFrames(bool force) {
    if (_frames.count == 0) return;
    const uint64_t now = kivra::monoNowUs();
    const std::optional<uint64_t> due = _medium->nextDeadlineUs();
    const bool quiet = !due || *due > now + kQuietBeforeDecisionUs;
    if (force || quiet || now >= _frames.since_us + kFrameHoldUs) send(_frames);
}

void EtherServer::send(OutQueue &q) {
    if (_fd < 0) {
        if (_sent_hook) {
            for (size_t i = 0; i < q.count; ++i)
                _sent_hook(q.items[i].to, q.items[i].bytes, q.items[i].len);
        }
    } else if (_sender) {
        _sender->submit(q.items.data(), q.count);
    } else {
        // In lock-step a lost grant would stop time: a full buffer is waited out.
        sendDatagrams(_fd, q.items.data(), q.count, _options.virtual_time);
    }
    q.count = 0;
}

void EtherServer::handle(const wire::Message &m, const sockaddr_in &from, uint64_t now_us) {
    if (const auto *j = std::get_if<wire::Join>(&m)) {
        if (_options.virtual_time && !synced()) {
            // A new station's frames could reach stations that run ahead, in their past: it
            // joins once time has caught up with them.
            _pending_joins.push_back(PendingJoin{m, from});
            return;
        }
        StationEntry *old = _stations.get(j->node_id);
        const bool repeat = old != nullptr && old->session == j->session;
        if (old != nullptr && !repeat) forget(*old);
        const bool replaced = _stations.join(j->node_id, from, j->session, now_us);
        StationEntry *st = _stations.find(j->node_id, j->session, now_us);
        if (!repeat) {
            // A new process: nothing of the old one's radio carries over.
            st->on_air_id = 0;
            st->on_air_end_us = 0;
            st->tokens_set = false;
        }
        // Same host, same boot: the station's clock reading is a moment ago on ours.
        st->shared_clock =
            j->mono_us <= now_us + 1000 && now_us - std::min(now_us, j->mono_us) < 1000000;
        if (replaced) _medium->stationLeft(j->node_id, _now_us);
        _medium->stationJoined(j->node_id, _now_us);
        if (_join_handler) _join_handler(j->node_id);
        wire::JoinAck ack{j->node_id,
                          j->session,
                          _epoch,
                          _options.heartbeat_ms,
                          _options.station_timeout_ms,
                          kivra::monoNowUs()};
        if (_options.virtual_time) {
            // A station runs from its join until it first says it waits.
            if (!repeat) {
                st->waiting = false;
                st->held.clear();
                st->running_since_us = now_us;
                st->stall_logged = false;
                st->t_us = _sim_us;
                st->first_run = true;
                st->radio_known = false;
                setReach(j->node_id, false, {});
                setRunning(*st, true);
            }
            _ever_joined.insert(j->node_id);
            ack.clock = wire::ClockMode::kVirtual;
            ack.sim_now_us = _sim_us;
            ack.rng_seed = stationSeed(_options.seed, j->node_id);
            ack.rtc_epoch_s = _options.rtc_epoch_s;
        }
        sendTo(from, ack);
        if (_options.verbose)
            std::printf("ether: station %d joined from %s\n", j->node_id,
                        kivra::formatAddress(from).c_str());
        std::lock_guard<std::mutex> lock(_counters_mu);
        ++_counters.joins;
        return;
    }
    if (const auto *s = std::get_if<wire::StatsRequest>(&m)) {
        const Counters c = counters();
        sendTo(from, wire::Stats{s->cookie, static_cast<uint32_t>(_stations.size()), c.datagrams,
                                 c.malformed, c.frames, c.deliveries});
        return;
    }
    // Everything else must come from a joined station; an unknown one is told to join again.
    int node = 0;
    uint64_t session = 0;
    std::visit(
        [&](const auto &msg) {
            if constexpr (requires {
                              msg.node_id;
                              msg.session;
                          }) {
                node = msg.node_id;
                session = msg.session;
            }
        },
        m);
    StationEntry *st = _stations.find(node, session, now_us);
    if (st == nullptr) {
        if (!std::holds_alternative<wire::Leave>(m)) sendTo(from, wire::NotJoined{node, session});
        return;
    }
    st->address = from;
    if (std::holds_alternative<wire::Heartbeat>(m)) {
        enqueue(_frames, from, wire::HeartbeatAck{node, session, _epoch});  // not urgent either
    } else if (std::holds_alternative<wire::Leave>(m)) {
        forget(*st);
        if (_options.virtual_time) setReach(node, true, {});
        _stations.remove(node, session);
        _medium->stationLeft(node, _now_us);
        if (_options.verbose) std::printf("ether: station %d left\n", node);
    } else if (const auto *w = std::get_if<wire::Wait>(&m)) {
        if (_options.virtual_time) markWaiting(*st, w->until_us);
    } else if (std::holds_alternative<wire::Wake>(m)) {
        // Outside input: the station runs at the current moment, and time waits for it. With
        // stations ahead, it could reach them in their past: once time has caught up.
        if (_options.virtual_time && st->waiting) {
            if (synced())
                grant(*st, _sim_us);
            else
                _pending_wakes.push_back(node);
        }
    } else if (_options.virtual_time) {
        // Handled with everything else sent at this moment, once every station waits. A
        // station that floods one moment with reports is cut off there.
        if (st->queued >= kMaxRoundPerStation) {
            std::lock_guard<std::mutex> lock(_counters_mu);
            ++_counters.queue_dropped;
            return;
        }
        ++st->queued;
        if (const auto *rs = std::get_if<wire::RadioState>(&m)) noteRadio(*st, rs->report.cfg);
        if (const auto *tx = std::get_if<wire::TxStart>(&m)) noteRadio(*st, tx->cfg);
        _round.push_back(Deferred{node, _round_order++, m, std::max(st->t_us, _sim_us)});
    } else {
        handleRadio(m, *st, _now_us);
    }
}

void EtherServer::handleRadio(const wire::Message &m, StationEntry &station, uint64_t now_us) {
    StationEntry *st = &station;
    const int node = st->node;
    if (const auto *rs = std::get_if<wire::RadioState>(&m)) {
        RadioState state;
        state.mode = rs->report.mode;
        state.cfg = rs->report.cfg;
        state.tx_power_dbm = rs->report.tx_power_dbm;
        // When the radio changed, as precisely as the station can say: its frames' fates at
        // this receiver are decided against that moment, not the report's arrival.
        uint64_t at = now_us - std::min<uint64_t>(rs->age_us, now_us);
        if (_options.virtual_time) {
            at = std::min(rs->mono_us, now_us);  // simulated time: exact
        } else if (st->shared_clock && rs->mono_us != 0 && rs->mono_us <= now_us &&
                   now_us - rs->mono_us < 60000000) {
            at = rs->mono_us;
        }
        _medium->radioChanged(node, state, at);
    } else if (const auto *t = std::get_if<wire::TxStart>(&m)) {
        Transmission tx;
        tx.node = node;
        tx.seq = t->seq;
        tx.cfg = t->cfg;
        tx.tx_power_dbm = t->tx_power_dbm;
        tx.start_us = now_us - std::min<uint64_t>(t->age_us, now_us);
        if (_options.virtual_time) {
            tx.start_us = std::min(t->start_mono_us, now_us);
        } else if (st->shared_clock && t->start_mono_us != 0 && t->start_mono_us <= now_us &&
                   now_us - t->start_mono_us < 60000000) {
            tx.start_us = t->start_mono_us;
        }
        // One radio sends one frame at a time: a new one ends the one still on air, even if
        // it goes no further itself.
        if (st->on_air_id != 0 && st->on_air_end_us > tx.start_us) {
            _medium->transmissionAborted(st->on_air_id, tx.start_us, now_us, *this);
            st->on_air_end_us = tx.start_us;
            std::lock_guard<std::mutex> lock(_counters_mu);
            ++_counters.tx_overlaps;
        }
        if (!admitTx(*st, now_us)) {
            std::lock_guard<std::mutex> lock(_counters_mu);
            ++_counters.tx_rate_dropped;
            return;
        }
        // The airtime follows from the frame itself; the station's figure is only a cross-check.
        const kivra::LoraFrameParams fp = tx.cfg.frameParams();
        const uint64_t airtime =
            kivra::loraTimeOnAirUs(fp, static_cast<unsigned>(t->payload.size()));
        if (airtime == 0) {
            // Not a LoRa setting any receiver could follow (spreading factor, bandwidth or
            // coding rate out of range): nothing goes on air.
            std::lock_guard<std::mutex> lock(_counters_mu);
            ++_counters.malformed;
            return;
        }
        tx.id = _next_tx_id++;
        tx.lock_us = tx.start_us + kivra::loraPreambleUs(fp);
        tx.header_end_us = tx.start_us + kivra::loraHeaderEndUs(fp);
        tx.end_us = tx.start_us + airtime;
        tx.payload = t->payload;
        st->on_air_id = tx.id;
        st->on_air_seq = tx.seq;
        st->on_air_end_us = tx.end_us;
        rememberTxId(node, t->seq, tx.id);
        {
            std::lock_guard<std::mutex> lock(_counters_mu);
            ++_counters.frames;
        }
        if (_options.verbose) {
            std::printf("ether: frame %llu from %d, %zu bytes, SF%u, %llu us\n",
                        static_cast<unsigned long long>(tx.id), node, tx.payload.size(),
                        unsigned(tx.cfg.sf), static_cast<unsigned long long>(airtime));
        }
        // Its receivers hear from the medium again when it is decided.
        if (_options.virtual_time)
            _decisions.insert({tx.end_us + _medium->decisionDelayUs(), node});
        _medium->transmissionStarted(tx, now_us, *this);
    } else if (const auto *a = std::get_if<wire::TxAbort>(&m)) {
        if (const std::optional<uint64_t> id = findTxId(node, a->seq)) {
            const uint64_t at = now_us - std::min<uint64_t>(a->age_us, now_us);
            _medium->transmissionAborted(*id, at, now_us, *this);
            if (st->on_air_id == *id) st->on_air_end_us = std::min(st->on_air_end_us, at);
        }
    }
}

void EtherServer::rememberTxId(int node, uint32_t seq, uint64_t id) {
    _tx_ids[_tx_ids_next] = TxIdEntry{node, seq, id};
    _tx_ids_next = (_tx_ids_next + 1) % _tx_ids.size();
}

std::optional<uint64_t> EtherServer::findTxId(int node, uint32_t seq) const {
    // Newest first: a restarted station counts its sequence from the start again. Aborts are
    // rare, so a walk over the ring costs nothing that matters.
    const size_t n = _tx_ids.size();
    for (size_t back = 1; back <= n; ++back) {
        const TxIdEntry &e = _tx_ids[(_tx_ids_next + n - back) % n];
        if (e.id == 0) break;
        if (e.node == node && e.seq == seq) return e.id;
    }
    return std::nullopt;
}

bool EtherServer::admitTx(StationEntry &st, uint64_t now_us) {
    if (_options.tx_rate_per_s == 0) return true;
    constexpr uint64_t kOne = 1000000;  // one transmission's worth of tokens
    const uint64_t full = uint64_t{std::max<uint32_t>(_options.tx_burst, 1)} * kOne;
    if (!st.tokens_set) {
        st.tokens_set = true;
        st.tx_tokens = full;
    } else if (now_us > st.tokens_at_us) {
        const uint64_t gain = (now_us - st.tokens_at_us) * _options.tx_rate_per_s;
        st.tx_tokens = std::min(full, st.tx_tokens + std::min(gain, full));
    }
    st.tokens_at_us = std::max(st.tokens_at_us, now_us);
    if (st.tx_tokens < kOne) return false;
    st.tx_tokens -= kOne;
    return true;
}

void EtherServer::frameArrives(const Transmission &tx, const Arrival &arrival) {
    const StationEntry *st = std::as_const(_stations).get(arrival.rx_node);
    if (st == nullptr) return;
    wire::Frame f;
    f.frame_id = tx.id;
    f.tx_node = tx.node;
    // Measured per receiver, so that the time spent sending to the others is accounted for.
    const uint64_t now = _options.virtual_time ? _sim_us : kivra::monoNowUs();
    f.age_us = static_cast<uint32_t>(now > tx.start_us ? now - tx.start_us : 0);
    f.start_mono_us = tx.start_us;
    f.airtime_us = static_cast<uint32_t>(tx.end_us - tx.start_us);
    f.rssi_cdbm = centi(arrival.rssi_dbm);
    f.snr_cdb = centi(arrival.snr_db);
    f.decodable = arrival.decodable;
    f.spoil = arrival.spoil;
    f.cfg = tx.cfg;
    f.payload = tx.payload;
    if (_options.virtual_time)
        deliver(arrival.rx_node, std::move(f));
    else
        enqueue(_frames, st->address, f);
    std::lock_guard<std::mutex> lock(_counters_mu);
    ++_counters.deliveries;
}

void EtherServer::frameVerdicts(const Transmission &tx, const std::vector<Reception> &due) {
    flush();
    // A frame's own FRAME datagrams were queued when it started; if held ones may be among
    // them (a frame shorter than the hold), they go first so that none follows its verdict.
    if (_frames.count > 0 && _frames.since_us <= tx.end_us) flushFrames(true);
    uint64_t verdicts = 0;
    for (const Reception &r : due) {
        const StationEntry *st = std::as_const(_stations).get(r.rx_node);
        if (st == nullptr) continue;
        // The SNR the chip reports counts the interference as noise.
        const double snr_db = std::isfinite(r.sinr_db) ? r.sinr_db : r.snr_db;
        const wire::FrameEnd verdict{tx.id, r.spoil, centi(snr_db)};
        if (_options.virtual_time)
            deliver(r.rx_node, verdict);
        else
            sendTo(st->address, verdict);
        ++verdicts;
    }
    flush();
    const uint64_t now = _options.virtual_time ? _sim_us : kivra::monoNowUs();
    const uint64_t after = now > tx.end_us ? now - tx.end_us : 0;
    std::lock_guard<std::mutex> lock(_counters_mu);
    _counters.verdicts += verdicts;
    size_t bucket = 0;
    while (bucket + 1 < _counters.verdicts_after.size() && after >= (uint64_t{64} << bucket))
        ++bucket;
    ++_counters.verdicts_after[bucket];
}

void EtherServer::frameDecided(const Decision &decision) {
    for (DecisionObserver *o : _observers) o->decided(decision);
}

void EtherServer::frameSpoiled(int rx_node, uint64_t tx_id, kivra::Spoil spoil,
                               std::optional<uint64_t> cut_at_us) {
    const StationEntry *st = std::as_const(_stations).get(rx_node);
    if (st == nullptr) return;
    wire::FrameSpoil f;
    f.frame_id = tx_id;
    f.spoil = spoil;
    f.cut = cut_at_us.has_value();
    const uint64_t now = _options.virtual_time ? _sim_us : kivra::monoNowUs();
    f.cut_age_us = cut_at_us ? static_cast<uint32_t>(now > *cut_at_us ? now - *cut_at_us : 0) : 0;
    if (_options.virtual_time) {
        deliver(rx_node, f);
        return;
    }
    // The frame it spoils may still be held: it goes first, so no spoil precedes its frame.
    if (_frames.count > 0) send(_frames);
    sendTo(st->address, f);
}

// ---- Virtual time ---------------------------------------------------------------------

uint64_t EtherServer::stationSeed(uint64_t seed, int node) {
    // splitmix64 of the run's seed and the node: neighbouring nodes get unrelated streams.
    uint64_t z = seed + 0x9E3779B97F4A7C15ull * (uint64_t(uint32_t(node)) + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void EtherServer::pause() {
    std::lock_guard<std::mutex> lock(_control_mu);
    _paused = true;
    _run_until.reset();
    _step = false;
}

void EtherServer::resume() {
    release(false);
}

void EtherServer::step() {
    release(true);
}

void EtherServer::release(bool one_step) {
    {
        std::lock_guard<std::mutex> lock(_control_mu);
        _paused = false;
        _step = one_step;
        _run_until.reset();
        _anchored = false;
    }
    const uint64_t one = 1;
    if (_wake_fd >= 0) (void)!write(_wake_fd, &one, sizeof one);
}

void EtherServer::runUntil(uint64_t until_us) {
    {
        std::lock_guard<std::mutex> lock(_control_mu);
        _paused = false;
        _step = false;
        _run_until = until_us;
        _anchored = false;
    }
    const uint64_t one = 1;
    if (_wake_fd >= 0) (void)!write(_wake_fd, &one, sizeof one);
}

void EtherServer::setSpeed(double speed) {
    {
        std::lock_guard<std::mutex> lock(_control_mu);
        _speed = speed > 0 ? speed : 0;
        _anchored = false;
    }
    const uint64_t one = 1;
    if (_wake_fd >= 0) (void)!write(_wake_fd, &one, sizeof one);
}

double EtherServer::speed() const {
    std::lock_guard<std::mutex> lock(_control_mu);
    return _speed;
}

bool EtherServer::paused() const {
    std::lock_guard<std::mutex> lock(_control_mu);
    return _paused;
}

uint64_t EtherServer::waitPaused() {
    std::unique_lock<std::mutex> lock(_control_mu);
    _control_cv.wait(lock, [this] { return _paused || _ended; });
    return _sim_pub_us.load();
}

void EtherServer::publishTime() {
    _sim_pub_us = _sim_us;
}

void EtherServer::runVirtual() {
    pollfd fds[3] = {{_fd, POLLIN, 0}, {_wake_fd, POLLIN, 0}, {_timer_fd, POLLIN, 0}};
    uint64_t next_sweep = kivra::monoNowUs() + kSweepUs;
    while (!_stop) {
        uint64_t wall = kivra::monoNowUs();
        const int timeout_ms =
            next_sweep <= wall ? 0 : static_cast<int>((next_sweep - wall + 999) / 1000);
        if (poll(fds, 3, timeout_ms) < 0 && errno != EINTR) break;
        if (_stop) break;
        if ((fds[2].revents & POLLIN) != 0) {
            uint64_t expirations;
            (void)!read(_timer_fd, &expirations, sizeof expirations);
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t v;
            (void)!read(_wake_fd, &v, sizeof v);
        }
        if ((fds[0].revents & POLLERR) != 0) dropUnreachable();
        // Everything that has arrived is handled before time may move: a station's messages
        // all precede its WAIT on the same socket.
        receiveAll(true);
        // Control requests (world changes, time commands) take effect at the current moment,
        // once no station runs ahead of it.
        for (;;) {
            if (_control && synced()) {
                _control = false;
                if (_control_handler) _control_handler(_sim_us);
                flush();
                refreshReach();
            }
            advanceVirtual();
            if (!(_control && synced())) break;
        }
        if (_report.exchange(false) && _report_handler) {
            _medium->catchUp(*this);
            _report_handler(_sim_us);
        }
        wall = kivra::monoNowUs();
        if (wall >= next_sweep) {
            sweep(wall);
            logStalls(wall);
            next_sweep = wall + kSweepUs;
            advanceVirtual();
            flush();
        }
    }
    std::lock_guard<std::mutex> lock(_control_mu);
    _ended = true;
    _control_cv.notify_all();
}

// Moves time as far as it may go now: through every round of messages at the current moment,
// then from event to event while every station waits or runs at a later moment; then lets the
// stations that nothing can disturb before their next moment run there.
void EtherServer::advanceVirtual() {
    for (;;) {
        const uint64_t busy_at = _running_at.empty() ? wire::kNever : _running_at.begin()->first;
        if (busy_at <= _sim_us) break;  // stations run at this moment
        if (roundAt() <= _sim_us) {
            processRound();
            grantDelivered();
            flush();
            continue;
        }
        if (synced() && takePending()) {
            flush();
            continue;
        }
        if (_ever_joined.size() < _options.wait_for) break;
        uint64_t next = wire::kNever;
        if (!_wakeups.empty()) next = std::max(_wakeups.begin()->first, _sim_us);
        if (const std::optional<uint64_t> d = _medium->nextDeadlineUs())
            next = std::min(next, std::max(*d, _sim_us));
        next = std::min({next, roundAt(), busy_at});
        // Something waits for time to catch up with the stations ahead (a join, outside input,
        // a control request): it may move there even with nothing happening then.
        if (!synced() && holdAhead()) next = std::min(next, _ahead_us);
        {
            std::lock_guard<std::mutex> lock(_control_mu);
            // Paused with stations ahead: time still catches up with them.
            if (_paused && (synced() || next > _ahead_us)) break;
            if (_options.stop_at_us != wire::kNever && next >= _options.stop_at_us) {
                // The end: nothing at or after the stop time happens.
                _sim_us = std::max(_sim_us, _options.stop_at_us);
                publishTime();
                _stop = true;
                return;
            }
            if (_run_until && next > *_run_until) {
                _sim_us = std::max(_sim_us, *_run_until);
                publishTime();
                _run_until.reset();
                _paused = true;
                _control_cv.notify_all();
                break;
            }
            if (next == wire::kNever) break;  // nothing happens without outside input
            if (_speed > 0) {
                const uint64_t wall = kivra::monoNowUs();
                if (!_anchored) {
                    _anchored = true;
                    _anchor_wall_us = wall;
                    _anchor_sim_us = _sim_us;
                }
                const uint64_t due_wall =
                    _anchor_wall_us + uint64_t(double(next - _anchor_sim_us) / _speed);
                if (wall < due_wall) {
                    itimerspec timer{};
                    timer.it_value = kivra::monoTimespec(due_wall);
                    timerfd_settime(_timer_fd, TFD_TIMER_ABSTIME, &timer, nullptr);
                    break;
                }
            }
            if (_step) {
                _step = false;
                _paused = true;
                _control_cv.notify_all();
            }
        }
        _sim_us = next;
        _now_us = next;
        publishTime();
        _medium->advance(next, *this);
        _medium->catchUp(*this);
        while (!_wakeups.empty() && _wakeups.begin()->first <= next) {
            const int node = _wakeups.begin()->second;
            _wakeups.erase(_wakeups.begin());
            StationEntry *st = _stations.get(node);
            if (st != nullptr && st->waiting) grant(*st, next);
        }
        grantDelivered();
        flush();
    }
    grantAhead();
    flush();
}

uint64_t EtherServer::roundAt() const {
    uint64_t at = wire::kNever;
    for (const Deferred &d : _round) at = std::min(at, d.at_us);
    return at;
}

// No station runs ahead while something must happen at the current moment of the medium
// (joins, outside input, control requests), while time is held or paced, and while a station
// sets its radio up after its join (its channel, hence its reach, is not known yet).
bool EtherServer::holdAhead() {
    if (!_options.lookahead) return true;
    if (_control || _report || !_pending_joins.empty() || !_pending_wakes.empty()) return true;
    {
        std::lock_guard<std::mutex> lock(_control_mu);
        if (_paused || _step || _speed > 0) return true;
    }
    for (const auto &[moment, node] : _running_at) {
        const StationEntry *st = std::as_const(_stations).get(node);
        if (st != nullptr && st->first_run) return true;
    }
    return false;
}

// Time has caught up with every station: what waited for that happens now.
bool EtherServer::takePending() {
    if (_pending_joins.empty() && _pending_wakes.empty()) return false;
    std::vector<PendingJoin> joins;
    joins.swap(_pending_joins);
    _now_us = _sim_us;
    for (const PendingJoin &j : joins) handle(j.message, j.from, kivra::monoNowUs());
    std::vector<int> wakes;
    wakes.swap(_pending_wakes);
    for (int node : wakes) {
        StationEntry *st = _stations.get(node);
        if (st != nullptr && st->waiting) grant(*st, _sim_us);
    }
    return true;
}

// Waiting stations whose next moment comes before anything they can hear can start a frame
// run there now, while the medium's time lags. Their reports wait for that moment; their
// grants carry the same frame messages (none) as in plain lock-step, so nothing they do
// differs.
void EtherServer::grantAhead() {
    constexpr size_t kLook = 16;  // candidates looked at per pass, soonest first
    // A station whose radio is not known yet may reach anyone.
    if (_wakeups.empty() || !_reach_all.empty() || holdAhead()) return;
    if (_ever_joined.size() < _options.wait_for) return;
    uint64_t limit = _options.stop_at_us;
    {
        std::lock_guard<std::mutex> lock(_control_mu);
        if (_run_until) limit = std::min(limit, *_run_until + 1);
    }
    _candidates.clear();
    for (auto it = _wakeups.upper_bound({_sim_us, INT32_MAX});
         it != _wakeups.end() && it->first < limit && _candidates.size() < kLook; ++it)
        _candidates.push_back(*it);
    if (_candidates.empty()) return;
    const uint64_t horizon = _candidates.back().first;
    // The soonest each station could start a frame, as far as it is at or before the horizon:
    // when it runs by itself, or when a frame it hears ends its preamble (the earliest
    // interrupt a frame raises), from the soonest its sender could start it.
    const uint32_t stamp = ++_look_stamp;
    _heap.clear();
    auto push = [&](uint64_t at, uint32_t i) {
        _heap.push_back({at, i});
        std::push_heap(_heap.begin(), _heap.end(), std::greater<>());
    };
    for (const auto &[at, node] : _running_at) {
        if (at > horizon) break;
        push(at, lookIndex(node));
    }
    for (const auto &[at, node] : _wakeups) {
        if (at > horizon) break;
        push(at, lookIndex(node));
    }
    while (!_heap.empty()) {
        std::pop_heap(_heap.begin(), _heap.end(), std::greater<>());
        const auto [at, i] = _heap.back();
        _heap.pop_back();
        LookNode &n = _look[i];
        if (n.stamp == stamp) continue;  // reached sooner before
        n.stamp = stamp;
        n.earliest_us = at;
        const uint64_t heard_at = at + n.preamble_us;
        if (heard_at > horizon) continue;
        for (uint32_t rx : n.reach)
            if (_look[rx].stamp != stamp) push(heard_at, rx);
    }
    // Frames still to be decided: their receivers hear the verdict then.
    while (!_decisions.empty() && _decisions.begin()->first < _sim_us)
        _decisions.erase(_decisions.begin());
    uint64_t granted = 0;
    for (const auto &[until, node] : _candidates) {
        StationEntry *st = _stations.get(node);
        if (st == nullptr || !st->waiting || st->until_us != until || !st->held.empty()) continue;
        const uint32_t me = lookIndex(node);
        bool quiet = true;
        for (auto d = _decisions.begin(); quiet && d != _decisions.end() && d->first <= until;
             ++d) {
            const std::vector<uint32_t> &r = _look[lookIndex(d->second)].reach;
            quiet = std::find(r.begin(), r.end(), me) == r.end();
        }
        for (uint32_t x : _look[me].heard_by) {
            if (!quiet) break;
            const LookNode &h = _look[x];
            if (h.stamp == stamp && h.earliest_us <= until && h.node != node) {
                quiet = false;
                break;
            }
        }
        if (!quiet) continue;
        grant(*st, until);
        ++granted;
    }
    if (granted == 0) return;
    std::lock_guard<std::mutex> lock(_counters_mu);
    _counters.ahead_grants += granted;
}

// A station's radio as it reports it (on arrival, before its moment is handled: its frames on
// the new channel cannot start before then).
void EtherServer::noteRadio(StationEntry &st, const kivra::AirConfig &cfg) {
    const uint64_t pre = kivra::loraPreambleUs(cfg.frameParams());
    if (st.radio_known && st.freq_hz == cfg.freq_hz && st.bw_code == cfg.bw_code &&
        st.sf == cfg.sf && st.preamble_us == pre)
        return;
    st.radio_known = true;
    st.freq_hz = cfg.freq_hz;
    st.bw_code = cfg.bw_code;
    st.sf = cfg.sf;
    st.preamble_us = pre;
    _look[lookIndex(st.node)].preamble_us = pre;
    _scratch.clear();
    const bool bounded =
        _medium->reachable(st.node, cfg.freq_hz, cfg.bandwidthHz(), cfg.sf, _scratch);
    setReach(st.node, bounded, _scratch);
}

uint32_t EtherServer::lookIndex(int node) {
    const auto [it, added] = _look_index.emplace(node, uint32_t(_look.size()));
    if (added) {
        _look.emplace_back();
        _look.back().node = node;
    }
    return it->second;
}

// Who node's frames may reach; !known: everyone. Known and empty: nobody (it left).
void EtherServer::setReach(int node, bool known, const std::vector<int> &to) {
    const uint32_t i = lookIndex(node);
    for (uint32_t rx : _look[i].reach) {
        std::vector<uint32_t> &h = _look[rx].heard_by;
        h.erase(std::remove(h.begin(), h.end(), i), h.end());
    }
    _look[i].reach.clear();
    _reach_all.erase(node);
    if (!known) {
        _reach_all.insert(node);
        return;
    }
    for (int rx_node : to) {
        if (rx_node == node) continue;
        const uint32_t rx = lookIndex(rx_node);
        _look[i].reach.push_back(rx);
        _look[rx].heard_by.push_back(i);
    }
}

// The world changed (a control request): every station's reach again.
void EtherServer::refreshReach() {
    const uint64_t version = _medium->worldVersion();
    if (version == _world_version) return;
    _world_version = version;
    for (auto &[node, st] : _stations.all()) {
        if (!st.radio_known) continue;
        _scratch.clear();
        const double bw = kivra::loraBandwidthHz(st.bw_code);
        const bool bounded = _medium->reachable(node, st.freq_hz, bw, st.sf, _scratch);
        setReach(node, bounded, _scratch);
    }
}

// Every station waits (or runs at a later moment): what they sent at this moment is handled in
// node order (each station's own messages in the order it sent them), so that frame numbers
// and the medium's view do not depend on which process the host ran first. Radio states go
// before transmissions: a receiver's state at this moment is known before a frame that starts
// now is announced.
void EtherServer::processRound() {
    std::vector<Deferred> round;
    std::vector<Deferred> later;
    for (Deferred &d : _round) (d.at_us <= _sim_us ? round : later).push_back(std::move(d));
    _round.swap(later);
    auto rank = [](const Deferred &d) {
        return std::holds_alternative<wire::RadioState>(d.message) ? 0 : 1;
    };
    std::sort(round.begin(), round.end(), [&](const Deferred &a, const Deferred &b) {
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        return a.node != b.node ? a.node < b.node : a.order < b.order;
    });
    _now_us = _sim_us;
    for (const Deferred &d : round) {
        StationEntry *st = _stations.get(d.node);
        if (st == nullptr) continue;
        handleRadio(d.message, *st, _sim_us);
    }
    _medium->advance(_sim_us, *this);
    _medium->catchUp(*this);
}

void EtherServer::deliver(int rx_node, wire::Message m) {
    StationEntry *st = _stations.get(rx_node);
    if (st == nullptr) return;
    if (st->held.size() >= kMaxHeld) {
        // A station that never waits again must not make the ether hold frames for ever.
        std::lock_guard<std::mutex> lock(_counters_mu);
        ++_counters.queue_dropped;
        return;
    }
    if (st->t_us > _sim_us) {
        std::lock_guard<std::mutex> lock(_counters_mu);
        ++_counters.ahead_late;
    }
    if (st->held.empty()) _delivered.push_back(rx_node);
    st->held.push_back(std::move(m));
}

// The station runs at at_us (never before a moment it already ran at).
void EtherServer::grant(StationEntry &st, uint64_t at_us) {
    at_us = std::max(at_us, st.t_us);
    for (const wire::Message &m : st.held) enqueue(_urgent, st.address, m);
    st.held.clear();
    enqueue(_urgent, st.address, wire::Grant{st.node, st.session, at_us});
    if (st.waiting) {
        _wakeups.erase({st.until_us, st.node});
        st.waiting = false;
        st.t_us = at_us;
        setRunning(st, true);
    }
    st.t_us = at_us;
    st.queued = 0;
    _ahead_us = std::max(_ahead_us, at_us);
    st.running_since_us = kivra::monoNowUs();
    st.stall_logged = false;
}

void EtherServer::setRunning(StationEntry &st, bool running) {
    if (running) {
        ++_running;
        _running_at.insert({st.t_us, st.node});
    } else {
        if (_running > 0) --_running;
        _running_at.erase({st.t_us, st.node});
    }
}

// Stations that frame messages went to run at this moment to take them; a running one gets
// them with the grant that answers its next WAIT.
void EtherServer::grantDelivered() {
    std::vector<int> nodes;
    nodes.swap(_delivered);
    std::sort(nodes.begin(), nodes.end());
    for (int node : nodes) {
        StationEntry *st = _stations.get(node);
        if (st == nullptr || st->held.empty()) continue;
        if (st->waiting)
            grant(*st, _sim_us);
        else
            _delivered.push_back(node);
    }
}

void EtherServer::markWaiting(StationEntry &st, uint64_t until_us) {
    if (st.waiting) {
        // A repeated report: the later one holds.
        _wakeups.erase({st.until_us, st.node});
    } else {
        setRunning(st, false);
    }
    st.waiting = true;
    st.first_run = false;
    st.until_us = std::max(until_us, std::max(st.t_us, _sim_us));
    if (!st.held.empty()) {
        grant(st, _sim_us);  // frames came while it ran: it takes them at this moment
        return;
    }
    if (st.until_us != wire::kNever) _wakeups.insert({st.until_us, st.node});
}

// The station leaves the lock-step (LEAVE, time-out, replaced by a new session).
void EtherServer::forget(StationEntry &st) {
    if (!_options.virtual_time) return;
    if (st.waiting) {
        _wakeups.erase({st.until_us, st.node});
        st.waiting = false;
    } else {
        setRunning(st, false);
    }
    // Counted as waiting for ever from now on, so a second forget changes nothing.
    st.waiting = true;
    st.first_run = false;
    st.until_us = wire::kNever;
    st.held.clear();
}

void EtherServer::logStalls(uint64_t wall_us) {
    if (!_options.virtual_time || _running == 0) return;
    const uint64_t grace_us = uint64_t{_options.grace_ms} * 1000;
    for (auto &[node, st] : _stations.all()) {
        // A datagram to a station that holds time back: if its process has ended, the host
        // answers "unreachable" and it is dropped (dropUnreachable), long before its time-out.
        if (!st.waiting && wall_us - st.running_since_us >= kSweepUs)
            sendTo(st.address, wire::HeartbeatAck{node, st.session, _epoch});
        if (st.waiting || st.stall_logged || wall_us - st.running_since_us < grace_us) continue;
        st.stall_logged = true;
        std::printf(
            "ether: station %d holds time at %.6f s: running for %llu ms without saying "
            "it waits\n",
            node, double(_sim_us) / 1e6,
            static_cast<unsigned long long>((wall_us - st.running_since_us) / 1000));
        std::fflush(stdout);
    }
}

}  // namespace quorrel
