// Station: one simulated SX1262 joined to the ether. It owns the chip model, the link, and one
// thread that waits (poll on a timerfd, the link socket and a wake-up eventfd, no busy waiting)
// for the model's next deadline, datagrams from the ether and heartbeat times.
//
// All model access is serialised by one mutex. Pin changes found while holding it are queued
// and delivered in order, after the mutex is released, to the pin callback: from the caller's
// thread during transfer()/reset()/pin(), from the station thread for timed events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kivra.h"
#include "kivra/EtherLink.h"
#include "kivra/Sx1262Model.h"

namespace kivra {

class Station final : private PinSink, private LinkListener {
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

    static uint64_t nowUs();

    // The chip's counters as JSON.
    std::string counterJson();

  private:
    Station(std::unique_ptr<EtherLink> link, Sx1262Model::Options options);
    void start();
    void run();
    void rearm();
    void emitPins();
    void pinChanged(int pin, int level) override;
    void onFrame(const wire::Frame &frame, uint64_t now_us) override;
    void onFrameSpoil(const wire::FrameSpoil &spoil, uint64_t now_us) override;
    void onFrameEnd(const wire::FrameEnd &verdict, uint64_t now_us) override;

    std::mutex _mu;  // guards everything below except the callback fields
    std::unique_ptr<EtherLink> _link;
    NullMediumPort _null_port;
    std::unique_ptr<Sx1262Model> _model;
    std::vector<std::pair<int, int>> _pending_pins;
    uint64_t _armed_at_us = 0;

    // KIVRA_COUNTERS=<file>: the chip's counters, rewritten by a thread of their own when they
    // changed (at most twice a second) and at shutdown, so that a process killed at any moment
    // still leaves recent figures behind.
    void dumpCounters();
    std::string _counter_path;
    std::string _counters_written;  // touched by the dump thread, then by shutdown()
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
};

}  // namespace kivra
