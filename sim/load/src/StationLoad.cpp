/*
 * Drives many stations over UDP, one socket each, and measures how late their verdicts arrive.
 * open() spreads the stations over worker threads, joins them and announces their radio state. In
 * real time the thread that calls play() sleeps and sends, while the workers receive and
 * heartbeat. In virtual time play() hands out plans and waits on _progress, and the workers send
 * from granted() as grants come in. A worker's mutex covers its statistics and its members'
 * receive state; _mu covers the sender's statistics and the progress counts.
 */
#include "quorrel/StationLoad.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <unordered_map>

#include "kivra/EtherProtocol.h"
#include "kivra/MonoClock.h"
#include "kivra/NetAddress.h"
#include "kivra/air/TimeOnAir.h"

namespace quorrel {

namespace wire = kivra::wire;

namespace {

// Until the ether announces its interval in JOIN_ACK; well inside its station timeout.
constexpr uint64_t kHeartbeatUs = 1000000;
// A send counts as late only beyond this: with a start of 5000, a send at 6000 is on time and one
// at 6001 is late.
constexpr uint64_t kLateSendUs = 1000;

int64_t clockUs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The deadline is absolute, so a sleep cut short by a signal can simply be started again without
// growing longer, and a moment already past returns at once.
void sleepUntil(uint64_t mono_us) {
    const timespec ts = kivra::monoTimespec(mono_us);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

}  // namespace

// members holds indexes into _members. Station i belongs to worker i % number of workers (with 8
// workers, station 13 to worker 5); play(), settle() and the join loop use the same rule to choose
// the lock, so it must not change in one place alone.
struct StationLoad::Worker {
    int epoll = -1;
    std::vector<size_t> members;
    std::thread thread;
    std::mutex mu;  // guards stats and the members' receive state
    Stats stats;
    ~Worker() {
        if (epoll >= 0) close(epoll);
    }
};

// Owns its socket and closes it when destroyed, so the worker threads must have ended by then.
struct StationLoad::Member {
    Station station;
    int fd = -1;
    uint64_t session = 0;
    uint32_t seq = 0;
    bool joined = false;
    bool virtual_time = false;
    sockaddr_in ether{};
    // Frames on air at this station: id -> ideal end of air.
    std::unordered_map<uint64_t, uint64_t> ends;
    // Virtual time: what is still to send, a moment to be woken at (settle), and the ends of
    // the frames whose verdicts came with the next grant.
    std::deque<std::pair<uint64_t, Tx>> plan;
    uint64_t wake_at = wire::kNever;
    bool gathered = false;  // running, held by play() while it hands out the plans
    std::vector<uint64_t> verdict_ends;
    ~Member() {
        if (fd >= 0) close(fd);
    }
};

uint64_t StationLoad::airtimeUs(const kivra::AirConfig &c, size_t len) {
    return kivra::loraTimeOnAirUs(c.frameParams(), unsigned(len));
}

std::unique_ptr<StationLoad> StationLoad::open(const std::string &ether_addr,
                                               const std::vector<Station> &stations,
                                               std::string *error, int timeout_ms,
                                               uint16_t first_port) {
    sockaddr_in ether{};
    if (!kivra::parseHostPort(ether_addr, false, &ether)) {
        *error = "bad ether address " + ether_addr;
        return nullptr;
    }
    // The last port used is first_port + count - 1, so a sum of 65536 still fits: 65000 with 536
    // stations ends at 65535.
    if (first_port != 0 && size_t(first_port) + stations.size() > 65536) {
        *error = "ports " + std::to_string(first_port) + " and up cannot hold " +
                 std::to_string(stations.size()) + " stations";
        return nullptr;
    }
    std::unique_ptr<StationLoad> load(new StationLoad());
    // Taken once for the whole run; receiveLoop() subtracts it to bring the kernel's wall-clock
    // stamps onto the monotonic clock.
    load->_realtime_offset_us = clockUs(CLOCK_REALTIME) - clockUs(CLOCK_MONOTONIC);
    load->_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // A waiting list per hundred stations: one for all would make every delivery contend for
    // its lock, one per station would wake a thousand threads.
    const size_t workers = std::clamp<size_t>(stations.size() / 100, 1, 8);
    // The clamp gives one worker below 200 stations, 2 for 250, and 8 for 1000, where the division
    // alone would give 10.
    for (size_t i = 0; i < workers; ++i) {
        auto w = std::make_unique<Worker>();
        w->epoll = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        // Marks the wake event. Sockets carry their member's index here, so the largest value can
        // never collide with one.
        ev.data.u64 = UINT64_MAX;
        epoll_ctl(w->epoll, EPOLL_CTL_ADD, load->_wake, &ev);
        load->_workers.push_back(std::move(w));
    }
    std::mt19937_64 rng(std::random_device{}());
    for (const Station &s : stations) {
        auto m = std::make_unique<Member>();
        m->station = s;
        // Lets the receiver tell answers meant for this run from others: a JoinAck or Grant with
        // another session is ignored.
        m->session = rng();
        m->ether = ether;
        m->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (first_port != 0) local.sin_port = htons(uint16_t(first_port + load->_members.size()));
        const int one = 1, buffer = 1 << 20;
        // Asks the kernel to stamp each datagram on arrival, so that a worker's own delay in
        // reading it does not count as lateness.
        setsockopt(m->fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        setsockopt(m->fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        if (m->fd < 0 || bind(m->fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            *error = std::string("socket: ") + std::strerror(errno);
            if (first_port != 0) *error += " (port " + std::to_string(ntohs(local.sin_port)) + ")";
            return nullptr;
        }
        Worker &w = *load->_workers[load->_members.size() % workers];
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = load->_members.size();
        epoll_ctl(w.epoll, EPOLL_CTL_ADD, m->fd, &ev);
        w.members.push_back(load->_members.size());
        load->_members.push_back(std::move(m));
    }
    for (auto &w : load->_workers) {
        w->thread = std::thread([l = load.get(), wp = w.get()] { l->receiveLoop(*wp); });
    }
    // Join in bursts, again until every station is in.
    const uint64_t deadline = kivra::monoNowUs() + uint64_t(timeout_ms) * 1000;
    for (;;) {
        size_t missing = 0;
        // Either the join or its answer can be lost, so each round sends again to those still
        // missing. The lock is taken per station, which lets the workers record answers between
        // sends. With the default timeout and the 100 ms pause this makes about 50 rounds.
        for (size_t i = 0; i < load->_members.size(); ++i) {
            Member *m = load->_members[i].get();
            std::lock_guard<std::mutex> lock(load->_workers[i % workers]->mu);
            if (m->joined) continue;
            ++missing;
            uint8_t buf[wire::kMaxDatagram];
            const size_t n = wire::encode(
                wire::Join{m->station.node, m->session, kivra::monoNowUs()}, buf, sizeof buf);
            load->send(*m, buf, n);
        }
        if (missing == 0) {
            // Station 0 belongs to worker 0, whose lock guards the mode that its JoinAck brought.
            // Its mode is taken for all stations.
            std::lock_guard<std::mutex> lock(load->_workers[0]->mu);
            load->_virtual = load->_members[0]->virtual_time;
            break;
        }
        if (kivra::monoNowUs() > deadline) {
            *error = std::to_string(missing) + " stations did not join " + ether_addr;
            // Destroying load on this path also stops the workers already running.
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto &m : load->_members) {
        kivra::RadioReport r;
        r.mode = kivra::AirMode::kRx;
        r.cfg = m->station.cfg;
        r.tx_power_dbm = m->station.tx_power_dbm;
        uint8_t buf[wire::kMaxDatagram];
        const uint64_t at = load->_virtual ? load->_sim_now_us.load() : 0;
        const size_t n =
            wire::encode(wire::RadioState{m->station.node, m->session, 0, at, r}, buf, sizeof buf);
        load->send(*m, buf, n);
        // Joined stations run until they say they wait: nothing to do until play().
        if (load->_virtual) load->sendWait(*m);
    }
    return load;
}

StationLoad::~StationLoad() {
    // The flag is set before the wake-up so that a woken worker sees it. Nobody reads the eventfd,
    // so it stays readable and one write wakes every worker. Workers and members may go only after
    // the joins, because the threads use both.
    _stop = true;
    const uint64_t one = 1;
    if (_wake >= 0) (void)!write(_wake, &one, sizeof one);
    for (auto &w : _workers) {
        if (w->thread.joinable()) w->thread.join();
    }
    _workers.clear();
    if (_wake >= 0) close(_wake);
}

// Does not block and drops the result: a datagram that the kernel will not take is treated like
// one lost on the way.
void StationLoad::send(Member &m, const void *data, size_t len) {
    (void)sendto(m.fd, data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&m.ether),
                 sizeof m.ether);
}

void StationLoad::leaveAll() {
    for (auto &m : _members) {
        uint8_t buf[wire::kMaxDatagram];
        const size_t n = wire::encode(wire::Leave{m->station.node, m->session}, buf, sizeof buf);
        send(*m, buf, n);
    }
}

uint64_t StationLoad::nowUs() const {
    return _virtual ? _sim_now_us.load() : kivra::monoNowUs();
}

// Asks for the earlier of the settle moment and the first planned transmission: with wake_at at
// 9000 and the plan starting at 4000, it waits for 4000. With neither, it sends kNever. The caller
// holds the member's worker lock once the plan or wake_at can change.
void StationLoad::sendWait(Member &m) {
    uint64_t until = m.wake_at;
    if (!m.plan.empty()) until = std::min(until, m.plan.front().first);
    uint8_t buf[wire::kMaxDatagram];
    const size_t n = wire::encode(wire::Wait{m.station.node, m.session, until}, buf, sizeof buf);
    send(m, buf, n);
}

void StationLoad::granted(Member &m, uint64_t now_us, Stats &st) {
    // Raises the shared time and never lowers it, since workers handle grants at once and an older
    // one may come last. A failed exchange reloads seen, and the loop ends when another worker has
    // already stored a later moment.
    uint64_t seen = _sim_now_us.load();
    while (seen < now_us && !_sim_now_us.compare_exchange_weak(seen, now_us)) {
    }
    // Done before the gathering check, so that verdicts that came ahead of this grant are counted
    // even while plans are being handed out. A frame ending at 1200000 with a grant at 1200300
    // gives 300.
    for (uint64_t end : m.verdict_ends) st.lateness_us.push_back(double(now_us) - double(end));
    m.verdict_ends.clear();
    {
        std::lock_guard<std::mutex> lock(_mu);
        if (_gathering) {
            // play() holds every station running until each has its plan.
            if (!m.gathered) {
                m.gathered = true;
                ++_gathered;
                _progress.notify_all();
            }
            // Leaves without a WAIT on purpose: the station keeps running, and that is what holds
            // simulated time still.
            return;
        }
    }
    uint64_t sent = 0;
    bool settled = false;
    // Sends everything due by now, with the planned start and not the grant's moment. Only the
    // front is looked at, which is why the plan must be in time order. _mu must be free here,
    // because sendTx() locks it.
    while (!m.plan.empty() && m.plan.front().first <= now_us) {
        sendTx(m, m.plan.front().second, m.plan.front().first, now_us);
        m.plan.pop_front();
        ++sent;
    }
    if (m.wake_at <= now_us) {
        m.wake_at = wire::kNever;
        settled = true;
    }
    // Answers the grant, after the transmissions, so that the ether has them before it hears that
    // this station waits again.
    sendWait(m);
    if (sent > 0 || settled) {
        std::lock_guard<std::mutex> lock(_mu);
        // The minimum keeps the unsigned count from wrapping below zero.
        _planned_left -= std::min(_planned_left, sent);
        if (settled) _settled = true;
        _progress.notify_all();
    }
}

void StationLoad::sendTx(Member &m, const Tx &t, uint64_t start, uint64_t now) {
    wire::TxStart s;
    s.node_id = m.station.node;
    s.session = m.session;
    s.seq = ++m.seq;
    // How long ago the frame started: start 5000 and now 5300 give 300. The inner minimum makes it
    // 0 when now is before start.
    s.age_us = uint32_t(now - std::min(now, start));
    s.start_mono_us = start;
    s.airtime_us = uint32_t(airtimeUs(m.station.cfg, t.len));
    s.tx_power_dbm = m.station.tx_power_dbm;
    s.cfg = m.station.cfg;
    s.payload.resize(t.len);
    // Filler that differs from frame to frame: sequence 1 at node 2 starts with 33, 34, 35, and
    // the next frame starts with 64.
    for (size_t i = 0; i < t.len; ++i) s.payload[i] = uint8_t(s.seq * 31 + i + t.node);
    uint8_t buf[wire::kMaxDatagram];
    const size_t n = wire::encode(s, buf, sizeof buf);
    send(m, buf, n);
    std::lock_guard<std::mutex> lock(_mu);
    ++_stats.sent;
    if (now > start + kLateSendUs) ++_stats.late_sends;
    _stats.max_send_late_us = std::max(_stats.max_send_late_us, now - std::min(now, start));
}

// In virtual time one station is enough to wait for the moment: member 0 asks to be woken, and the
// grant that reaches until_us sets _settled.
void StationLoad::settle(uint64_t until_us) {
    if (!_virtual) {
        sleepUntil(until_us);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_mu);
        // Cleared before the WAIT goes out; otherwise a quick grant could set it first and the
        // wait below would never end.
        _settled = false;
    }
    Member &m = *_members[0];
    {
        std::lock_guard<std::mutex> lock(_workers[0]->mu);
        m.wake_at = until_us;
        sendWait(m);
    }
    std::unique_lock<std::mutex> lock(_mu);
    _progress.wait(lock, [this] { return _settled; });
}

// In real time one thread sends in list order, so a late send also delays those behind it. In both
// modes, transmissions for a node that is not among the members are skipped.
void StationLoad::play(const std::vector<Tx> &txs, uint64_t origin_us) {
    std::unordered_map<int, Member *> by_node;
    for (auto &m : _members) by_node[m->station.node] = m.get();
    if (_virtual) {
        // Each station gets its share and waits for its first moment; the workers send the
        // rest as the grants come.
        std::unordered_map<Member *, size_t> index;
        for (size_t i = 0; i < _members.size(); ++i) index[_members[i].get()] = i;
        std::vector<std::vector<std::pair<uint64_t, Tx>>> shares(_members.size());
        uint64_t planned = 0;
        for (const Tx &t : txs) {
            const auto it = by_node.find(t.node);
            if (it == by_node.end()) continue;
            // Keeps the order of txs within each station, so a sorted list gives the sorted plans
            // that granted() needs.
            shares[index[it->second]].push_back({origin_us + t.at_us, t});
            ++planned;
        }
        // Time must not move while the plans go out: first every station is made to run
        // (a WAKE each, answered by a grant at the current moment), then each gets its plan
        // and says when it next needs to run.
        {
            // The count and the flag are set before the first WAKE, so that the grants answering
            // it are already held.
            std::lock_guard<std::mutex> lock(_mu);
            _planned_left += planned;
            _gathering = true;
            _gathered = 0;
        }
        for (size_t i = 0; i < _members.size(); ++i) {
            Member &m = *_members[i];
            std::lock_guard<std::mutex> lock(_workers[i % _workers.size()]->mu);
            m.gathered = false;
            uint8_t buf[wire::kMaxDatagram];
            const size_t n = wire::encode(wire::Wake{m.station.node, m.session}, buf, sizeof buf);
            send(m, buf, n);
        }
        {
            std::unique_lock<std::mutex> lock(_mu);
            _progress.wait(lock, [this] { return _gathered == _members.size(); });
            _gathering = false;
        }
        // By now gathering is off, so the first grant after each WAIT sends for real. A station
        // without a share still has to say that it waits, or time would stand still for all.
        for (size_t i = 0; i < _members.size(); ++i) {
            Member &m = *_members[i];
            std::lock_guard<std::mutex> lock(_workers[i % _workers.size()]->mu);
            for (auto &p : shares[i]) m.plan.push_back(p);
            sendWait(m);
        }
        std::unique_lock<std::mutex> lock(_mu);
        // The workers count this down as they send; with nothing planned it returns at once.
        _progress.wait(lock, [this] { return _planned_left == 0; });
        return;
    }
    kivra::tuneTimingThread();
    for (const Tx &t : txs) {
        const auto it = by_node.find(t.node);
        if (it == by_node.end()) continue;
        Member &m = *it->second;
        const uint64_t start = origin_us + t.at_us;
        sleepUntil(start);
        sendTx(m, t, start, kivra::monoNowUs());
    }
}

// Sends are counted in _stats, receptions per worker, so the two are added here. The locks are
// taken one after another: while traffic runs, the sums do not belong to a single moment.
StationLoad::Stats StationLoad::stats() const {
    Stats all;
    {
        std::lock_guard<std::mutex> lock(_mu);
        all = _stats;
    }
    for (const auto &w : _workers) {
        std::lock_guard<std::mutex> lock(w->mu);
        all.frames += w->stats.frames;
        all.verdicts += w->stats.verdicts;
        all.intact += w->stats.intact;
        all.lateness_us.insert(all.lateness_us.end(), w->stats.lateness_us.begin(),
                               w->stats.lateness_us.end());
    }
    return all;
}

void StationLoad::clearStats() {
    std::lock_guard<std::mutex> lock(_mu);
    _stats = Stats{};
    for (auto &w : _workers) {
        std::lock_guard<std::mutex> wl(w->mu);
        w->stats = Stats{};
    }
}

void StationLoad::receiveLoop(Worker &w) {
    constexpr int kBatch = 64;
    epoll_event events[kBatch];
    uint64_t heartbeat_us = kHeartbeatUs;
    uint64_t next_heartbeat = kivra::monoNowUs() + kHeartbeatUs;
    while (!_stop) {
        // The 100 ms limit lets the heartbeat below run on time when no datagram arrives.
        const int n = epoll_wait(w.epoll, events, kBatch, 100);
        const uint64_t now = kivra::monoNowUs();
        for (int e = 0; e < n; ++e) {
            if (events[e].data.u64 == UINT64_MAX) continue;
            Member &m = *_members[events[e].data.u64];
            // Reads until the socket is empty, so that a burst costs one wake-up.
            for (;;) {
                uint8_t buf[wire::kMaxDatagram];
                char control[128];
                iovec iov{buf, sizeof buf};
                msghdr msg{};
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                const ssize_t len = recvmsg(m.fd, &msg, MSG_DONTWAIT);
                if (len < 0) break;
                // Fallback for a datagram without a kernel stamp: the moment epoll_wait()
                // returned.
                uint64_t arrived_us = now;
                for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec ts;
                        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                        arrived_us = uint64_t(int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 -
                                              _realtime_offset_us);
                    }
                }
                const std::optional<wire::Message> msgv = wire::decode(buf, size_t(len));
                if (!msgv) continue;
                std::lock_guard<std::mutex> lock(w.mu);
                Stats &st = w.stats;
                if (const auto *f = std::get_if<wire::Frame>(&*msgv)) {
                    ++st.frames;
                    // Only frames this station can decode get an end time, so verdicts for others
                    // are counted but add no lateness.
                    if (f->decodable) m.ends[f->frame_id] = f->start_mono_us + f->airtime_us;
                } else if (const auto *v = std::get_if<wire::FrameEnd>(&*msgv)) {
                    ++st.verdicts;
                    if (v->spoil == kivra::Spoil::kNone) ++st.intact;
                    const auto it = m.ends.find(v->frame_id);
                    if (it != m.ends.end()) {
                        // In virtual time the verdict belongs to the grant that follows it.
                        if (_virtual)
                            m.verdict_ends.push_back(it->second);
                        else
                            st.lateness_us.push_back(
                                double(int64_t(arrived_us) - int64_t(it->second)));
                        // Once erased, a repeated verdict for the same frame still counts but
                        // cannot add a second lateness.
                        m.ends.erase(it);
                    }
                } else if (const auto *a = std::get_if<wire::JoinAck>(&*msgv)) {
                    if (a->session == m.session) {
                        m.joined = true;
                        // Applies to the whole worker, not to one station; 0 keeps the current
                        // interval. A new value takes effect when the next heartbeat is scheduled.
                        if (a->heartbeat_ms != 0) heartbeat_us = uint64_t{a->heartbeat_ms} * 1000;
                        m.virtual_time = a->clock == wire::ClockMode::kVirtual;
                    }
                } else if (const auto *g = std::get_if<wire::Grant>(&*msgv)) {
                    if (g->session == m.session) granted(m, g->now_us, st);
                } else if (std::holds_alternative<wire::NotJoined>(*msgv)) {
                    m.joined = false;
                }
            }
        }
        // Goes out for all of the worker's stations, whether or not they have sent something
        // lately.
        if (now >= next_heartbeat) {
            next_heartbeat = now + heartbeat_us;
            for (size_t i : w.members) {
                Member &m = *_members[i];
                uint8_t b[wire::kMaxDatagram];
                const size_t len =
                    wire::encode(wire::Heartbeat{m.station.node, m.session}, b, sizeof b);
                send(m, b, len);
            }
        }
    }
}

}  // namespace quorrel
