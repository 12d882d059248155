// EtherServer: the ether daemon's logic. It keeps the table of joined stations, answers joins
// and heartbeats, turns the stations' radio reports and transmissions into calls on the Medium,
// and sends the medium's verdicts to the receivers as timed frame datagrams. One thread runs
// run(); stop() may be called from any thread.
//
// With virtual time the server owns simulated time (µs from 0) and moves it in lock-step with
// the stations: only when every joined station has reported that it waits, and every message
// they sent at the current moment has been handled, does time jump to the earliest pending
// event (a station's next moment, a decision of the medium, the stop time); the stations due
// then, and those the medium sent frame messages to, are granted that moment. Messages that
// stations send while running at one moment are handled together once all of them wait again,
// in node order, so the outcome never depends on which process the host ran first. The time
// control calls (pause, resume, step, runUntil, setSpeed) may come from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <set>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivra/EtherProtocol.h"
#include "quorrel/DatagramSender.h"
#include "quorrel/Medium.h"
#include "quorrel/StationTable.h"

namespace quorrel {

class EtherServer final : private MediumSink {
  public:
    static constexpr uint16_t kDefaultHeartbeatMs = 10000;
    struct Options {
        std::string listen = "127.0.0.1:0";
        uint32_t station_timeout_ms = 30000;
        // Announced in JOIN_ACK; a station heartbeats only when neither side has heard from the
        // other for this long, so a busy station sends none. Long, because on a quiet mesh
        // every heartbeat and its answer wake the ether and a station: with thousands of
        // stations that alone was most of the ether's idle CPU. A restarted ether is found by
        // the next heartbeat at the latest (a station that meets a refusal looks at once).
        uint16_t heartbeat_ms = kDefaultHeartbeatMs;
        bool verbose = false;
        // Transmissions a station may start per second of medium time, with this burst; those
        // over it are dropped and counted (0: no limit). A radio that honours its airtime
        // budget stays far below.
        uint32_t tx_rate_per_s = 100;
        uint32_t tx_burst = 32;
        // Lowest real-time priority for the server thread where the host permits it (never
        // required): on a busy host it halves the verdicts' p99 lateness.
        bool realtime = true;
        // Real time: send datagrams from a thread of their own. Measured on loopback it costs a
        // little more CPU and gains no lateness, so it is off by default.
        bool send_thread = false;
        // Virtual time.
        bool virtual_time = false;
        uint32_t wait_for = 0;  // time stays at 0 until this many stations joined
        uint64_t stop_at_us = kivra::wire::kNever;  // run() returns when time gets there
        double speed = 0;                           // times real time; 0: as fast as possible
        uint32_t grace_ms = 3000;  // a station running this long is named in the log
        // Virtual time: stations out of each other's reach may run at their own moments while
        // time lags (faster on large meshes). Off by default: the reach is worked out from each
        // station's reported radio, so a station that changes channel or spreading factor by
        // itself (a temporary radio setting ending) could reach another in its past.
        bool lookahead = false;
        uint64_t seed = 1;                 // the stations' random draws derive from it
        int64_t rtc_epoch_s = 1767225600;  // Unix time at simulated time 0
    };

    struct Counters {
        uint64_t datagrams = 0;
        uint64_t malformed = 0;  // undecodable, wrong version, or not a station-to-ether message
        uint64_t frames = 0;
        uint64_t deliveries = 0;
        uint64_t verdicts = 0;
        // Verdicts by how long after the frame's end of air they were sent: bucket k counts
        // those under 2^k x 64 us (the last bucket takes the rest).
        std::array<uint64_t, 12> verdicts_after{};
        uint64_t joins = 0;
        uint64_t expired = 0;  // silent past the station time-out, or whose port is closed
        uint32_t stations = 0;
        // Misbehaving stations: a TX_START while the station's previous frame was on air (that
        // frame is cut there), TX_STARTs over the rate limit (dropped), and in virtual time
        // messages beyond a station's queue bound (dropped).
        uint64_t tx_overlaps = 0;
        uint64_t tx_rate_dropped = 0;
        uint64_t queue_dropped = 0;
        // Datagrams the host dropped before the ether read them (its receive buffer was full).
        uint64_t socket_dropped = 0;
        // Virtual time: grants to a station ahead of the time that the medium is at, and frame
        // messages that found their station already past their moment (none, unless a radio's
        // reach grew while stations ran ahead; they are applied late).
        uint64_t ahead_grants = 0;
        uint64_t ahead_late = 0;
    };

    EtherServer(Options options, std::unique_ptr<Medium> medium);
    ~EtherServer() override;

    // Opens the socket; false with *error on failure. Call before run().
    bool bind(std::string *error);
    uint16_t port() const { return _port; }
    std::string address() const;

    // Decisions go to these too, in the order they are taken (call before run()).
    void addObserver(DecisionObserver *observer) { _observers.push_back(observer); }
    // Called on the server's thread when requestReport() was called (e.g. from a signal handler).
    void setReportHandler(std::function<void(uint64_t now_us)> handler) {
        _report_handler = std::move(handler);
    }

    // Called on the server's thread for every join (to warn about unknown stations, say).
    void setJoinHandler(std::function<void(int node)> handler) {
        _join_handler = std::move(handler);
    }

    // Called on the server's thread, between datagrams, after requestControl() was called from
    // any thread: control requests see and change the medium as the server does.
    void setControlHandler(std::function<void(uint64_t now_us)> handler) {
        _control_handler = std::move(handler);
    }
    void requestControl();
    // On the server's thread: the joined stations, by node number.
    const std::map<int, StationEntry> &stations() const { return _stations.all(); }

    void run();
    void stop();

    // Virtual time control, from any thread.
    void pause();
    void resume();
    // Moves to the next event, handles it and pauses.
    void step();
    // Runs until simulated time reaches until_us, then pauses there.
    void runUntil(uint64_t until_us);
    void setSpeed(double speed);  // 0: as fast as possible
    uint64_t now() const { return _sim_pub_us.load(); }
    bool paused() const;
    double speed() const;
    bool virtualTime() const { return _options.virtual_time; }
    // Blocks until the server pauses (after step() or runUntil()) or stops; returns the time.
    uint64_t waitPaused();
    // The seed a station's random draws start from in virtual time.
    static uint64_t stationSeed(uint64_t seed, int node);
    // After run() has returned: takes the medium's decisions due by until_us, so that outputs
    // are complete.
    void finish(uint64_t until_us);
    // Async-signal-safe: asks run() to call the report handler.
    void requestReport();
    Counters counters() const;

    // Handles one datagram as run() does when it arrives at now_us, then lets the medium decide
    // what is due (for the fuzz target; without bind() nothing is sent).
    void process(const uint8_t *data, size_t len, const sockaddr_in &from, uint64_t now_us);
    // Without bind(): every datagram the server would send goes here instead (fuzz targets and
    // tests that check what is answered).
    using SentHook = std::function<void(const sockaddr_in &to, const uint8_t *data, size_t len)>;
    void setSentHook(SentHook hook) { _sent_hook = std::move(hook); }

  private:
    // Lets time run again, for good or (one_step) to the next event only.
    void release(bool one_step);
    void handleDatagram(const uint8_t *data, size_t len, const sockaddr_in &from, uint64_t now_us);
    // Decoded, counted and classified; none when malformed or not for the ether.
    std::optional<kivra::wire::Message> accept(const uint8_t *data, size_t len);
    static bool membership(const kivra::wire::Message &m);
    // Receives what is waiting on the socket in batches; membership messages of a batch are
    // answered and sent before any of its radio messages reach the medium.
    void receiveAll(bool virtual_round);
    // Takes the kernel's count of datagrams dropped on the socket into the counters.
    void noteSocketDrops();
    // Reads the socket's error queue: a station whose port answered "unreachable" is gone
    // (its process ended without leaving) and is dropped at once.
    void dropUnreachable();
    // Whether the station may start another transmission now (the rate limit).
    bool admitTx(StationEntry &st, uint64_t now_us);
    void handle(const kivra::wire::Message &m, const sockaddr_in &from, uint64_t now_us);
    void sendTo(const sockaddr_in &to, const kivra::wire::Message &m);
    void flush();
    void frameArrives(const Transmission &tx, const Arrival &arrival) override;
    void frameSpoiled(int rx_node, uint64_t tx_id, kivra::Spoil spoil,
                      std::optional<uint64_t> cut_at_us) override;
    void frameVerdicts(const Transmission &tx, const std::vector<Reception> &due) override;
    void frameDecided(const Decision &decision) override;
    void sweep(uint64_t now_us);
    void armMediumTimer();
    uint64_t _armed_us = 0;  // the medium timer's deadline as set, 0: disarmed
    // Virtual time.
    void runVirtual();
    void advanceVirtual();
    void processRound();
    void handleRadio(const kivra::wire::Message &m, StationEntry &st, uint64_t now_us);
    void deliver(int rx_node, kivra::wire::Message m);
    void grant(StationEntry &st, uint64_t at_us);
    void grantDelivered();
    void markWaiting(StationEntry &st, uint64_t until_us);
    void setRunning(StationEntry &st, bool running);
    bool synced() const { return _ahead_us <= _sim_us; }
    bool holdAhead();
    bool takePending();
    void grantAhead();
    void noteRadio(StationEntry &st, const kivra::AirConfig &cfg);
    void setReach(int node, bool known, const std::vector<int> &to);
    void refreshReach();
    uint64_t roundAt() const;
    void forget(StationEntry &st);
    void logStalls(uint64_t wall_us);
    void publishTime();
    uint64_t mediumNow(uint64_t wall_us) const { return _options.virtual_time ? _sim_us : wall_us; }

    Options _options;
    std::unique_ptr<Medium> _medium;
    StationTable _stations;
    // (node, station seq) -> transmission id of the latest transmissions, for a late TX_ABORT:
    // a ring in the order they began, sized once, so the oldest goes first whoever sent it.
    struct TxIdEntry {
        int node = 0;
        uint32_t seq = 0;
        uint64_t id = 0;  // 0: empty
    };
    std::vector<TxIdEntry> _tx_ids;
    size_t _tx_ids_next = 0;
    void rememberTxId(int node, uint32_t seq, uint64_t id);
    std::optional<uint64_t> findTxId(int node, uint32_t seq) const;
    uint64_t _next_tx_id = 1;
    uint64_t _epoch = 0;
    uint64_t _now_us = 0;  // time of the datagram being handled
    using Outgoing = DatagramSender::Datagram;
    std::unique_ptr<DatagramSender> _sender;  // real time: datagrams leave from its thread
    struct OutQueue {
        std::vector<Outgoing> items;  // the first `count` are queued
        size_t count = 0;
        uint64_t since_us = 0;  // when the oldest was queued
    };
    void enqueue(OutQueue &q, const sockaddr_in &to, const kivra::wire::Message &m);
    void send(OutQueue &q);
    // Sends the queued FRAME datagrams unless a decision is near (force: now).
    void flushFrames(bool force);
    // Lets the medium write its full records unless a decision is near (force: now).
    void catchUp(bool force);
    OutQueue _urgent;  // everything but FRAME
    OutQueue _frames;
    int _fd = -1;
    int _wake_fd = -1;
    int _timer_fd = -1;
    uint16_t _port = 0;
    sockaddr_in _local{};
    std::atomic<bool> _stop{false};
    std::atomic<bool> _report{false};
    std::atomic<bool> _control{false};
    std::function<void(uint64_t)> _control_handler;
    std::vector<DecisionObserver *> _observers;
    std::function<void(uint64_t)> _report_handler;
    std::function<void(int)> _join_handler;
    SentHook _sent_hook;
    mutable std::mutex _counters_mu;
    Counters _counters;

    // Virtual time, on the server's thread.
    uint64_t _sim_us = 0;
    uint32_t _running = 0;                        // joined stations not waiting
    std::set<std::pair<uint64_t, int>> _wakeups;  // (until, node) of waiting stations
    std::set<int> _ever_joined;
    // Lookahead: a waiting station may run at its own next moment while time lags behind, when
    // nothing it can hear can start a frame before then. Who reaches whom (from the medium, at
    // the stations' reported channels), and which stations reach everyone (unknown radio).
    std::set<std::pair<uint64_t, int>> _running_at;  // (moment, node) of running stations
    uint64_t _ahead_us = 0;                          // the latest moment granted
    struct LookNode {
        int node = 0;
        uint64_t preamble_us = 0;     // of its frames: the soonest they interrupt a receiver
        std::vector<uint32_t> reach;  // whom its frames may be announced to
        std::vector<uint32_t> heard_by;
        uint64_t earliest_us = 0;  // grantAhead: the soonest it could start a frame
        uint32_t stamp = 0;        // ... valid when this is the pass's stamp
    };
    uint32_t lookIndex(int node);
    std::unordered_map<int, uint32_t> _look_index;
    std::vector<LookNode> _look;
    uint32_t _look_stamp = 0;
    std::set<int> _reach_all;
    std::multiset<std::pair<uint64_t, int>> _decisions;  // (decision, sender) of frames on air
    uint64_t _world_version = 0;
    // grantAhead's working sets, kept to spare allocations.
    std::vector<std::pair<uint64_t, int>> _candidates;
    std::vector<std::pair<uint64_t, uint32_t>> _heap;
    std::vector<int> _scratch;
    struct PendingJoin {
        kivra::wire::Message message;
        sockaddr_in from;
    };
    std::vector<PendingJoin> _pending_joins;  // joins wait until no station is ahead
    std::vector<int> _pending_wakes;
    std::vector<int> _delivered;  // stations with held frame messages
    struct Deferred {
        int node;
        uint64_t order;
        kivra::wire::Message message;
        uint64_t at_us;  // the moment it belongs to
    };
    std::vector<Deferred> _round;  // what running stations sent, at their moments
    uint64_t _round_order = 0;
    uint64_t _anchor_wall_us = 0, _anchor_sim_us = 0;  // for a paced speed
    bool _anchored = false;
    // Time control, shared with the callers of pause() and friends.
    mutable std::mutex _control_mu;
    std::condition_variable _control_cv;
    bool _paused = false;
    bool _step = false;
    std::optional<uint64_t> _run_until;
    double _speed = 0;
    bool _ended = false;
    std::atomic<uint64_t> _sim_pub_us{0};
};

}  // namespace quorrel
