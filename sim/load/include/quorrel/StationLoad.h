// StationLoad: many stations in one process that speak the ether protocol directly, without a
// chip model: each has its own UDP socket, joins, announces a fixed radio state (receiving),
// keeps its membership alive, and transmits when a script says so, with the exact start time
// the script gives. A few threads, each with its own share of the stations (one waiting list
// for a thousand sockets would make every delivery contend for its lock), receive and time,
// with the kernel's receive stamps, when each verdict (FRAME_END) arrived against the ideal
// end of air of its frame.
// Tests use it for reproducible schedules, the benchmark for a thousand stations.
//
// With an ether in virtual time the stations take part in the lock-step: each waits for the
// simulated moment of its next transmission, sends it when granted that moment (with that
// exact start), and a verdict's lateness is the simulated time of the grant it came with
// against the frame's end of air.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivra/air/AirEvents.h"

namespace quorrel {

class StationLoad {
  public:
    struct Station {
        int node = 0;
        kivra::AirConfig cfg;
        int8_t tx_power_dbm = 22;
    };
    struct Tx {
        uint64_t at_us = 0;  // after the schedule's origin
        int node = 0;
        size_t len = 20;
    };
    struct Stats {
        uint64_t sent = 0;                // transmissions started
        uint64_t frames = 0;              // FRAME datagrams received
        uint64_t verdicts = 0;            // FRAME_END datagrams received
        uint64_t intact = 0;              // verdicts saying intact
        uint64_t late_sends = 0;          // transmissions sent more than 1 ms after their start
        uint64_t max_send_late_us = 0;    // the latest a transmission was reported
        std::vector<double> lateness_us;  // verdict arrival minus end of air, per verdict
    };

    // Opens a socket per station and joins them all (within timeout_ms). Null with *error.
    // With first_port, station i binds first_port + i (a run that must stay inside a port
    // range); 0 lets the system choose.
    static std::unique_ptr<StationLoad> open(const std::string &ether_addr,
                                             const std::vector<Station> &stations,
                                             std::string *error, int timeout_ms = 5000,
                                             uint16_t first_port = 0);
    ~StationLoad();

    // Sends each transmission at origin_us + at_us (CLOCK_MONOTONIC, or simulated time), with
    // that start time; returns when the last one has been sent. `txs` must be sorted by at_us.
    void play(const std::vector<Tx> &txs, uint64_t origin_us);
    // Returns once time has reached until_us (simulated time: by waiting for it in lock-step).
    void settle(uint64_t until_us);
    bool virtualTime() const { return _virtual; }
    // CLOCK_MONOTONIC, or the latest simulated moment any of the stations was granted.
    uint64_t nowUs() const;
    Stats stats() const;
    void clearStats();
    // Tells the ether that every station leaves.
    void leaveAll();

    static uint64_t airtimeUs(const kivra::AirConfig &cfg, size_t len);

  private:
    struct Member;
    struct Worker;
    StationLoad() = default;
    void receiveLoop(Worker &w);
    void send(Member &m, const void *data, size_t len);
    void sendTx(Member &m, const Tx &t, uint64_t start_us, uint64_t now_us);
    // Virtual time, under the member's worker lock: sends what is due and the next WAIT.
    void granted(Member &m, uint64_t now_us, Stats &st);
    void sendWait(Member &m);

    std::vector<std::unique_ptr<Member>> _members;
    std::vector<std::unique_ptr<Worker>> _workers;
    int _wake = -1;
    std::atomic<bool> _stop{false};
    int64_t _realtime_offset_us = 0;  // CLOCK_REALTIME - CLOCK_MONOTONIC
    mutable std::mutex _mu;           // guards _stats (the sender's share) and the counts below
    Stats _stats;
    bool _virtual = false;
    std::atomic<uint64_t> _sim_now_us{0};
    std::condition_variable _progress;  // a planned transmission or settle moment has passed
    uint64_t _planned_left = 0;
    bool _settled = true;
    bool _gathering = false;
    size_t _gathered = 0;
};

}  // namespace quorrel
