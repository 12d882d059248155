#include "kivra/Station.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "kivra/MonoClock.h"

namespace kivra {

namespace {

// Set while this thread delivers pin callbacks: a callback that calls back into the station does
// not deliver (its changes stay queued and follow in order).
thread_local bool t_in_callback = false;

}  // namespace

uint64_t Station::nowUs() {
    return _virtual ? _sim_now_us.load() : monoNowUs();
}

Station::Station(std::unique_ptr<EtherLink> link, Sx1262Model::Options options)
    : _link(std::move(link)) {
    MediumPort &port = _link ? static_cast<MediumPort &>(*_link) : _null_port;
    _model = std::make_unique<Sx1262Model>(port, static_cast<PinSink *>(this), options);
    _pending_pins.reserve(kPinsReserved);
    _delivering.reserve(kPinsReserved);
    _held.reserve(kHeldReserved);
    _applying.reserve(kHeldReserved);
    _timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    _wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

std::unique_ptr<Station> Station::open(int node_id, const std::string &bind_addr,
                                       const std::string &ether_addr, std::string *error,
                                       Sx1262Model::Options options) {
    std::unique_ptr<EtherLink> link = EtherLink::open(node_id, bind_addr, ether_addr, error);
    if (!link) return nullptr;
    const bool virtual_time = link->virtualTime();
    // In virtual time the run's seed decides the chip's random numbers too, so that a run can
    // be repeated.
    if (virtual_time)
        options.seed = link->rngSeed();
    else if (options.seed == Sx1262Model::Options{}.seed)
        options.seed = std::random_device{}() ^ uint64_t(node_id);
    const uint64_t sim_now = link->joinSimNowUs();
    const int64_t rtc_epoch = link->rtcEpochS();
    std::unique_ptr<Station> st(new Station(std::move(link), options));
    if (st->_timer_fd < 0 || st->_wake_fd < 0) {
        *error = "timerfd/eventfd unavailable";
        return nullptr;
    }
    if (virtual_time) {
        st->_virtual = true;
        st->_sim_now_us = sim_now;
        st->_rtc_epoch_s = rtc_epoch;
        st->_link->useSimTime(&st->_sim_now_us);
        st->_seen_joins = st->_link->joins();
    }
    {
        std::lock_guard<std::mutex> lock(st->_mu);
        st->_link->reportRadio(st->_model->currentReport());
    }
    st->start();
    return st;
}

std::unique_ptr<Station> Station::detached(Sx1262Model::Options options) {
    std::unique_ptr<Station> st(new Station(nullptr, options));
    if (st->_timer_fd < 0 || st->_wake_fd < 0) return nullptr;
    st->start();
    return st;
}

Station::~Station() {
    shutdown();
    if (_timer_fd >= 0) close(_timer_fd);
    if (_wake_fd >= 0) close(_wake_fd);
}

void Station::start() {
    _thread = std::thread([this] { run(); });
    if (const char *path = std::getenv("KIVRA_COUNTERS"); path != nullptr && *path != '\0') {
        _counter_path = path;
        _counter_tmp_path = _counter_path + ".tmp";
        // A thread of its own: file writes must never hold up the chip's timing.
        _dump_thread = std::thread([this] {
            std::unique_lock<std::mutex> lock(_dump_mu);
            while (!_stop) {
                lock.unlock();
                dumpCounters();
                lock.lock();
                _dump_cv.wait_for(lock, std::chrono::milliseconds(500),
                                  [this] { return _stop.load(); });
            }
        });
    }
}

size_t Station::counterText(char *buf, size_t capacity) {
    std::lock_guard<std::mutex> lock(_mu);
    return _model->counters().json(buf, capacity);
}

// Plain file calls and the fixed buffers: this runs every half second in a live process.
void Station::dumpCounters() {
    if (_counter_path.empty()) return;
    size_t n = counterText(_counters_text.data(), _counters_text.size() - 1);
    n = std::min(n, _counters_text.size() - 2);
    _counters_text[n++] = '\n';
    if (n == _counters_written_len &&
        std::memcmp(_counters_text.data(), _counters_written.data(), n) == 0)
        return;
    const int fd =
        ::open(_counter_tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, _counters_text.data() + done, n - done);
        if (w <= 0) break;
        done += size_t(w);
    }
    if (::close(fd) == 0 && done == n &&
        std::rename(_counter_tmp_path.c_str(), _counter_path.c_str()) == 0) {
        std::memcpy(_counters_written.data(), _counters_text.data(), n);
        _counters_written_len = n;
    }
}

void Station::shutdown() {
    if (_thread.joinable()) {
        _stop = true;
        const uint64_t one = 1;
        (void)!write(_wake_fd, &one, sizeof one);
        _thread.join();
    }
    if (_dump_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(_dump_mu);
            _stop = true;
        }
        _dump_cv.notify_all();
        _dump_thread.join();
        dumpCounters();
    }
    std::lock_guard<std::mutex> lock(_mu);
    if (_link && _link->joined()) _link->leave();
}

void Station::setPinCallback(kivra_pin_cb cb, void *ctx) {
    std::lock_guard<std::mutex> lock(_cb_mu);
    _cb = cb;
    _cb_ctx = ctx;
}

void Station::transfer(const uint8_t *out, size_t len, uint8_t *in) {
    {
        std::lock_guard<std::mutex> lock(_mu);
        const uint64_t now = nowUs();
        takeArrivedLocked(now);
        _model->transfer(now, out, len, in);
        _busy_watched = false;
        rearm();
    }
    emitPins();
}

void Station::reset() {
    {
        std::lock_guard<std::mutex> lock(_mu);
        _model->reset(nowUs());
        _busy_watched = false;
        rearm();
    }
    emitPins();
}

int Station::pin(int code) {
    int level;
    {
        std::lock_guard<std::mutex> lock(_mu);
        const uint64_t now = nowUs();
        takeArrivedLocked(now);
        _model->advance(now);
        level = _model->pin(code);
        if (code == KIVRA_PIN_BUSY && level == 1) _busy_watched = true;
        rearm();
    }
    emitPins();
    return level;
}

bool Station::joined() {
    std::lock_guard<std::mutex> lock(_mu);
    return _link && _link->joined();
}

uint32_t Station::joins() {
    std::lock_guard<std::mutex> lock(_mu);
    return _link ? _link->joins() : 0;
}

void Station::pinChanged(int pin, int level) {
    _pending_pins.emplace_back(pin, level);
}

void Station::emitPins() {
    if (t_in_callback) return;
    std::lock_guard<std::mutex> cb_lock(_cb_mu);
    for (;;) {
        _delivering.clear();
        {
            std::lock_guard<std::mutex> lock(_mu);
            _delivering.swap(_pending_pins);
        }
        if (_delivering.empty()) return;
        if (_cb == nullptr) continue;
        t_in_callback = true;
        for (const auto &[pin, level] : _delivering) _cb(_cb_ctx, pin, level);
        t_in_callback = false;
    }
}

// Called with _mu held after every model call: points the timerfd at the model's next deadline.
void Station::rearm() {
    if (_virtual) return;  // grants drive the model's timers
    std::optional<uint64_t> d = _model->nextDeadlineUs();
    if (const std::optional<uint64_t> busy = _model->busyUntilUs(); busy && !_busy_watched) {
        const std::optional<uint64_t> event = _model->nextEventUs();
        const uint64_t late = *busy + kPlainBusyFallGraceUs;
        d = event ? std::min(*event, late) : late;
    }
    const uint64_t at = d ? std::max<uint64_t>(*d, 1) : 0;
    if (at == _armed_at_us) return;
    _armed_at_us = at;
    itimerspec timer{};
    timer.it_value = monoTimespec(at);  // all zero disarms
    timerfd_settime(_timer_fd, TFD_TIMER_ABSTIME, &timer, nullptr);
}

// In virtual time a frame message belongs to the moment of the grant that follows it.
void Station::onFrame(const wire::Frame &f, uint64_t now_us) {
    if (_virtual)
        _held.emplace_back(f);
    else
        applyFrame(f, now_us);
}

void Station::onFrameSpoil(const wire::FrameSpoil &f, uint64_t now_us) {
    if (_virtual)
        _held.emplace_back(f);
    else
        applyFrameSpoil(f, now_us);
}

void Station::onFrameEnd(const wire::FrameEnd &f, uint64_t now_us) {
    if (_virtual)
        _held.emplace_back(f);
    else
        applyFrameEnd(f, now_us);
}

void Station::onGrant(uint64_t sim_now_us) {
    if (!_virtual) return;
    _grant_pending = true;
    _grant_us = sim_now_us;
}

void Station::applyFrame(const wire::Frame &f, uint64_t now_us) {
    Signal s;
    s.id = f.frame_id;
    s.start_us = now_us - std::min<uint64_t>(f.age_us, now_us);
    // On a shared clock the ether's absolute start carries no network delay at all; in virtual
    // time it is simply the start.
    if (_virtual && f.start_mono_us <= now_us) {
        s.start_us = f.start_mono_us;
    } else if (_link->sharedClock() && f.start_mono_us != 0 && f.start_mono_us <= now_us &&
               now_us - f.start_mono_us < 60000000) {
        s.start_us = f.start_mono_us;
    }
    s.end_us = s.start_us + f.airtime_us;
    s.rssi_dbm = f.rssi_cdbm / 100.0;
    s.snr_db = f.snr_cdb / 100.0;
    s.decodable = f.decodable;
    s.verdict_follows = f.decodable;  // the ether decides decodable frames at their end
    s.spoil = f.spoil;
    s.cfg = f.cfg;
    s.payload = f.payload;
    _model->signalStart(now_us, std::move(s));
}

void Station::applyFrameSpoil(const wire::FrameSpoil &f, uint64_t now_us) {
    if (f.cut) {
        _model->signalCut(now_us, f.frame_id, now_us - std::min<uint64_t>(f.cut_age_us, now_us),
                          f.spoil);
    } else {
        _model->signalSpoiled(now_us, f.frame_id, f.spoil);
    }
}

void Station::applyFrameEnd(const wire::FrameEnd &f, uint64_t now_us) {
    _model->signalVerdict(now_us, f.frame_id, f.spoil, f.snr_cdb / 100.0);
}

// _mu held, on the host's thread, before it moves the chip on: when a chip deadline is due, the
// datagrams already here were sent before it and go first, as on the station thread. Otherwise
// a host call that comes while the station thread is held up would time out a verdict that is
// waiting unread in the socket.
void Station::takeArrivedLocked(uint64_t now_us) {
    if (_virtual || !_link) return;  // in virtual time grants bring everything in order
    const std::optional<uint64_t> due = _model->nextDeadlineUs();
    if (due && *due <= now_us) _link->handleReadable(now_us, *this);
}

void Station::run() {
    // Simulated time does not depend on waking promptly.
    if (!_virtual) tuneTimingThread(false);
    pollfd fds[3] = {
        {_timer_fd, POLLIN, 0}, {_wake_fd, POLLIN, 0}, {_link ? _link->fd() : -1, POLLIN, 0}};
    while (!_stop) {
        int timeout_ms = 1000;
        if (_link) {
            std::lock_guard<std::mutex> lock(_mu);
            // While the node's thread waits in virtual time it reads the link itself (one
            // thread hand-over less per grant); this thread then only keeps the heartbeats.
            fds[2].fd = _main_polls ? -1 : _link->fd();
            // The link's heartbeats and joins keep host time in both modes: they are about the
            // process being alive, not about the radio.
            const uint64_t now = monoNowUs();
            const uint64_t next = _link->nextTickUs();
            timeout_ms =
                next <= now ? 0
                            : static_cast<int>(std::min<uint64_t>((next - now + 999) / 1000, 1000));
        }
        const int ready = poll(fds, 3, timeout_ms);
        if (_stop) break;
        if (ready < 0) continue;
        if (_virtual) {
            std::unique_lock<std::mutex> lock(_mu);
            const uint64_t wall = monoNowUs();
            if ((fds[1].revents & POLLIN) != 0) {
                uint64_t v;
                (void)!read(_wake_fd, &v, sizeof v);
            }
            if ((fds[2].revents & (POLLIN | POLLERR)) != 0 && !_main_polls)
                _link->handleReadable(wall, *this);
            _link->tick(wall);
            rejoined();
            if (_grant_pending) takeGrant(lock);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(_mu);
            const uint64_t now = nowUs();
            if ((fds[0].revents & POLLIN) != 0) {
                uint64_t expirations;
                (void)!read(_timer_fd, &expirations, sizeof expirations);
                _armed_at_us = 0;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                uint64_t v;
                (void)!read(_wake_fd, &v, sizeof v);
            }
            // Datagrams first: what came in while this thread was held up was sent before the
            // timers now due (a verdict that arrived in time must not lose to the end of its wait).
            // POLLERR: a refusal from the host, which handleReadable reads (and so clears).
            if (_link && (fds[2].revents & (POLLIN | POLLERR)) != 0)
                _link->handleReadable(now, *this);
            _model->advance(now);
            if (_link) _link->tick(now);
            rearm();
        }
        emitPins();
    }
}

// The node's thread while it waits (or the station thread while it joins), _mu held: the ether
// has moved time to the grant. Everything that happens at
// that moment (chip timers, the frame messages that came with the grant, the pin callbacks they
// cause) is applied here; only then is the node's thread released, if what it waits for has
// come, or the station reports its next moment again.
void Station::takeGrant(std::unique_lock<std::mutex> &lock) {
    _grant_pending = false;
    _wait_sent = false;
    _wake_sent = false;
    const uint64_t now = std::max(_sim_now_us.load(), _grant_us);
    _sim_now_us = now;
    _model->advance(now);
    _applying.swap(_held);
    for (const wire::Message &m : _applying) {
        if (const auto *f = std::get_if<wire::Frame>(&m))
            applyFrame(*f, now);
        else if (const auto *sp = std::get_if<wire::FrameSpoil>(&m))
            applyFrameSpoil(*sp, now);
        else if (const auto *e = std::get_if<wire::FrameEnd>(&m))
            applyFrameEnd(*e, now);
    }
    _applying.clear();
    _model->advance(now);
    lock.unlock();
    emitPins();
    lock.lock();
    if (_wait.kind == WaitKind::kNone) return;  // the node's thread runs (it just joined)
    if (waitOver(_wait)) {
        _wait.kind = WaitKind::kNone;
    } else {
        sendWaitLocked();
    }
}

// _mu held. A station that joined again (the ether forgot it, say after a host stall) counts
// as running there: if the node's thread waits, the ether must hear so again.
void Station::rejoined() {
    const uint32_t joins = _link->joins();
    if (joins == _seen_joins) return;
    _seen_joins = joins;
    if (_wait.kind != WaitKind::kNone) sendWaitLocked();
}

bool Station::waitOver(const MainWait &w) const {
    if (_sim_now_us.load() >= w.deadline_us) return true;
    switch (w.kind) {
        case WaitKind::kIdle:
            return _wake_pending;
        case WaitKind::kWord:
            return w.word->load() != w.seen;
        default:
            return false;
    }
}

// _mu held: tells the ether the next moment this station needs, the earlier of the node's own
// deadline and the chip's next timed event.
void Station::sendWaitLocked() {
    uint64_t until = _wait.deadline_us;
    if (const std::optional<uint64_t> d = _model->nextDeadlineUs()) until = std::min(until, *d);
    _wait_sent = true;
    _link->sendWait(until);
}

// The node's thread: waits until a grant brings what it waits for.
void Station::blockMain(const MainWait &w) {
    std::unique_lock<std::mutex> lock(_mu);
    if (_sim_now_us.load() >= w.deadline_us) return;
    if (w.kind == WaitKind::kIdle && _wake_pending) {
        _wake_pending = false;
        return;
    }
    if (w.kind == WaitKind::kWord && w.word->load() != w.seen) return;
    _wait = w;
    sendWaitLocked();
    // This thread takes the grants itself: the frame messages, the chip's events and the pin
    // callbacks of each grant are applied here, in order, before the wait can end.
    _main_polls = true;
    while (_wait.kind != WaitKind::kNone) {
        lock.unlock();
        pollfd p{_link->fd(), POLLIN, 0};
        poll(&p, 1, 1000);
        lock.lock();
        _link->handleReadable(monoNowUs(), *this);
        rejoined();
        if (_grant_pending) takeGrant(lock);
    }
    _main_polls = false;
    if (w.kind == WaitKind::kIdle) _wake_pending = false;
}

int64_t Station::unixSeconds() {
    return _rtc_epoch_s + int64_t(_sim_now_us.load() / 1000000);
}

void Station::idleUntil(uint64_t deadline_us) {
    blockMain(MainWait{WaitKind::kIdle, deadline_us, nullptr, 0});
}

void Station::sleepUntil(uint64_t deadline_us) {
    blockMain(MainWait{WaitKind::kSleep, deadline_us, nullptr, 0});
}

void Station::waitWord(const std::atomic<int> &word, int seen, uint64_t deadline_us) {
    blockMain(MainWait{WaitKind::kWord, deadline_us, &word, seen});
}

// The word changes only on the station thread while it applies a grant (the release check
// follows) or on the node's own thread, which is not waiting then.
void Station::notifyWord(const std::atomic<int> &) {}

// Any thread. Outside input (the console thread) that finds the node waiting asks the ether
// for the current moment; the ether answers with a grant.
void Station::wake() {
    std::lock_guard<std::mutex> lock(_mu);
    _wake_pending = true;
    if (_wait.kind == WaitKind::kIdle && _wait_sent && !_wake_sent) {
        _wake_sent = true;
        _link->sendWake();
    }
}

}  // namespace kivra
