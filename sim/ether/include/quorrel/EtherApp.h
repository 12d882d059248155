// EtherApp: the ether program behind its command line. It builds the medium (from a topology
// file, or every station hearing every other at fixed values), opens the optional capture and
// outcome log, runs the server until SIGINT or SIGTERM, reports the per-node counters on SIGUSR1
// and at the end. Everything is checked before the server starts: a bad topology or an output
// that cannot be written stops it with a message and exit status 2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorrel {

struct EtherAppOptions {
    std::string listen;
    uint32_t station_timeout_ms = 30000;
    // Unset: 10 s, or a third of the station timeout when that is shorter.
    std::optional<uint32_t> heartbeat_ms;
    uint32_t tx_rate_per_s = 100;  // per station; 0: no limit
    uint32_t tx_burst = 32;
    bool realtime = true;
    bool send_thread = false;
    bool verbose = false;
    // Without a topology: every station hears every other at these.
    double rssi_dbm = -80.0;
    double snr_db = 8.0;
    std::string topology;  // file; empty: none
    uint64_t seed = 1;
    std::string pcap;
    std::string pcap_mode = "rx";        // "rx" or "tx"
    std::string pcap_format = "pcapng";  // or "pcap"
    std::string outcome_log;
    std::string outcome_log_level = "heard";  // "all", "heard" or "tx"
    // Unset: 300 us on the host clock, 0 in virtual time (every report carries its exact
    // simulated time and is handled before time moves, so none can come late).
    std::optional<uint64_t> decision_delay_us;
    bool print_links = false;  // print the topology's link table and exit
    bool usable_only = false;  // with print_links: only the links a receiver can decode
    unsigned links_sf = 8;     // the spreading factor print_links judges links at
    std::string control;       // TCP HOST:PORT of the control interface; empty: none
    // Time.
    std::string clock = "real";  // "real" or "virtual"
    std::string speed = "max";   // virtual time: "max" or times real time
    uint32_t wait_for = 0;
    std::optional<double> stop_at_s;
    uint32_t grace_ms = 3000;
    bool lookahead = false;
    int64_t epoch_s = 1767225600;  // 2026-01-01 00:00:00 UTC
};

// Returns the process exit status.
int runEther(const EtherAppOptions &options);

}  // namespace quorrel
