// Station: one simulated SX1262 joined to the ether. It owns the chip model, the link, and one
// thread that waits (poll on a timerfd, the link socket and a wake-up eventfd, no busy waiting)
// for the model's next deadline, datagrams from the ether and heartbeat times.
//
// All model access is serialised by one mutex. Pin changes found while holding it are queued
// and delivered in order, after the mutex is released, to the pin callback: from the caller's
// thread during transfer()/reset()/pin(), from the station thread for timed events.
//
// When the ether runs virtual time, the station is also the process's clock (clock()): the
// chip model runs on simulated time, which moves only by the ether's grants. The node's thread
// (the one that calls transfer() and waits through the clock) runs only while it is granted;
// when it waits, the station reports the earliest of its deadline and the chip's next one and
// that thread reads the grants itself. A grant's frame messages, the chip's timed events and
// the pin callbacks they cause are all applied on it, in order, before its wait can end, so
// what happens in simulated time never depends on how the host schedules the threads.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <clock/Clock.h>

#include "kivra.h"
#include "kivra/EtherLink.h"
#include "kivra/Sx1262Model.h"

namespace kivra {

class Station final : private PinSink, private LinkListener, private tilvar::Clock {
  public:
    // Joins the ether (blocks for at most about 2 s). Null with *error set on failure.
    static std::unique_ptr<Station> open(int node_id, const std::string &bind_addr,
                                         const std::string &ether_addr, std::string *error,
                                         Sx1262Model::Options options = {});
    // A chip with no ether behind it: frames it sends vanish, its timers run as usual.
    static std::unique_ptr<Station> detached(Sx1262Model::Options options = {});
    ~Station() override;

    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    void setPinCallback(kivra_pin_cb cb, void *ctx);
    void transfer(const uint8_t *out, size_t len, uint8_t *in);
    void reset();
    int pin(int code);

    // Stops the thread and tells the ether that the station leaves. Idempotent.
    void shutdown();

    bool joined();
    uint32_t joins();

    // True when the ether runs virtual time; clock() is then the simulated clock to install.
    bool virtualTime() const { return _virtual; }
    tilvar::Clock &clock() { return *this; }

    // Runs f(model) under the station's lock, after bringing the model up to date.
    template <typename F>
    auto withModel(F &&f) {
        decltype(f(std::declval<Sx1262Model &>())) result;
        {
            std::lock_guard<std::mutex> lock(_mu);
            _model->advance(nowUs());
            result = f(*_model);
            rearm();
        }
        emitPins();
        return result;
    }

    // The chip's time: CLOCK_MONOTONIC, or simulated time.
    uint64_t nowUs() override;

    // The chip's counters as JSON, into buf (cut to capacity, NUL-terminated); returns the
    // full length.
    size_t counterText(char *buf, size_t capacity);

  private:
    enum class WaitKind : uint8_t { kNone, kIdle, kSleep, kWord };
    struct MainWait {
        WaitKind kind = WaitKind::kNone;
        uint64_t deadline_us = 0;
        const std::atomic<int> *word = nullptr;
        int seen = 0;
    };

    Station(std::unique_ptr<EtherLink> link, Sx1262Model::Options options);
    void start();
    void run();
    void rearm();
    void emitPins();
    void pinChanged(int pin, int level) override;
    void onFrame(const wire::Frame &frame, uint64_t now_us) override;
    void onFrameSpoil(const wire::FrameSpoil &spoil, uint64_t now_us) override;
    void onFrameEnd(const wire::FrameEnd &verdict, uint64_t now_us) override;
    void onGrant(uint64_t sim_now_us) override;
    void applyFrame(const wire::Frame &frame, uint64_t now_us);
    void applyFrameSpoil(const wire::FrameSpoil &spoil, uint64_t now_us);
    void applyFrameEnd(const wire::FrameEnd &verdict, uint64_t now_us);

    // Virtual time (tilvar::Clock).
    int64_t unixSeconds() override;
    void idleUntil(uint64_t deadline_us) override;
    void wake() override;
    void sleepUntil(uint64_t deadline_us) override;
    void waitWord(const std::atomic<int> &word, int seen, uint64_t deadline_us) override;
    void notifyWord(const std::atomic<int> &word) override;
    void blockMain(const MainWait &wait);
    bool waitOver(const MainWait &wait) const;
    void sendWaitLocked();
    void takeGrant(std::unique_lock<std::mutex> &lock);
    void rejoined();

    std::mutex _mu;  // guards everything below except the callback fields
    std::unique_ptr<EtherLink> _link;
    NullMediumPort _null_port;
    std::unique_ptr<Sx1262Model> _model;
    // Pin changes and held frame messages go through two buffers each, reserved at start and
    // swapped, never freed: a running station does not allocate.
    static constexpr size_t kPinsReserved = 64;
    static constexpr size_t kHeldReserved = 64;
    std::vector<std::pair<int, int>> _pending_pins;
    std::vector<std::pair<int, int>> _delivering;  // under _cb_mu
    uint64_t _armed_at_us = 0;
    // A BUSY fall that only ends a command's busy time is for the host alone, which reads
    // BUSY (pin()) before it waits for it: until it does, the timer is set that much later,
    // so that the usual short BUSY times end on the host's own thread, without waking this
    // one. Once the host has seen BUSY high it waits, and the fall is timed exactly.
    static constexpr uint64_t kPlainBusyFallGraceUs = 500;
    bool _busy_watched = false;

    // KIVRA_COUNTERS=<file>: the chip's counters, rewritten by a thread of their own when they
    // changed (at most twice a second) and at shutdown, so that a process killed at any moment
    // still leaves recent figures behind.
    void dumpCounters();
    std::string _counter_path;
    std::string _counter_tmp_path;
    // Touched by the dump thread, then by shutdown(); fixed, so that dumps do not allocate.
    std::array<char, ChipCounters::kJsonMax + 1> _counters_text{};
    std::array<char, ChipCounters::kJsonMax + 1> _counters_written{};
    size_t _counters_written_len = SIZE_MAX;
    std::mutex _dump_mu;
    std::condition_variable _dump_cv;
    std::thread _dump_thread;

    std::mutex _cb_mu;  // serialises callback delivery, so that pin changes arrive in order
    kivra_pin_cb _cb = nullptr;
    void *_cb_ctx = nullptr;

    int _timer_fd = -1;
    int _wake_fd = -1;
    std::atomic<bool> _stop{false};
    std::thread _thread;

    // Virtual time; all under _mu except the time itself, which any thread may read.
    bool _virtual = false;
    std::atomic<uint64_t> _sim_now_us{0};
    int64_t _rtc_epoch_s = 0;
    MainWait _wait;           // kind != kNone while the node's thread is blocked
    bool _wait_sent = false;  // a WAIT is outstanding: the ether counts us as waiting
    bool _wake_pending = false;
    bool _wake_sent = false;
    bool _grant_pending = false;
    uint64_t _grant_us = 0;
    std::vector<wire::Message> _held;  // frame messages that wait for their grant
    std::vector<wire::Message> _applying;
    bool _main_polls = false;  // the node's thread reads the link while it waits
    uint32_t _seen_joins = 0;
};

}  // namespace kivra
