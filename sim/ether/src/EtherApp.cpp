/*
 * Runs the ether daemon from its parsed options to its closing summary. Options are checked first,
 * then a link model is built, from a topology or with fixed values, and handed to a LoraMedium,
 * which the server takes over. Observers and handlers are attached before the socket opens, and
 * the calling thread then stays in the server's run() until a stop. After that the outstanding
 * decisions are taken, and only then are the log flushed and the counters printed. Raw pointers to
 * the link model and medium are kept because ownership has moved into the server by the time they
 * are used.
 */
#include "quorrel/EtherApp.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <variant>

#include "kivra/MonoClock.h"
#include "quorrel/CounterReport.h"
#include "quorrel/EtherControl.h"
#include "quorrel/EtherServer.h"
#include "quorrel/FixedLinks.h"
#include "quorrel/FrameTally.h"
#include "quorrel/LoraInterference.h"
#include "quorrel/LoraMedium.h"
#include "quorrel/OutcomeLog.h"
#include "quorrel/PcapWriter.h"
#include "quorrel/TimeCommands.h"
#include "quorrel/TopologyLinks.h"
#include "quorrel/TopologyLoader.h"

namespace quorrel {

namespace {

constexpr int kBadConfiguration = 2;
constexpr uint32_t kDefaultHeartbeatMs = EtherServer::kDefaultHeartbeatMs;
// The node's own default channel: the link table is shown for it.
constexpr uint32_t kDescribeFreqHz = 869618000;
constexpr double kDescribeBwHz = 62500;

// Signal handlers get no context argument, so the server is reached through this global. It is set
// just before the handlers are installed and cleared when run() returns; a signal after that does
// nothing.
EtherServer *g_server = nullptr;

void onStop(int) {
    if (g_server != nullptr) g_server->stop();
}

void onReport(int) {
    if (g_server != nullptr) g_server->requestReport();
}

}  // namespace

// Returns 2 when the options or the files they name are rejected, 1 when the server socket or the
// control interface can't be opened, and 0 after a finished run or a printed link table.
int runEther(const EtherAppOptions &o) {
    const bool virtual_time = o.clock == "virtual";
    double speed = 0;
    if (o.speed != "max") {
        char *end = nullptr;
        speed = std::strtod(o.speed.c_str(), &end);
        // Rejects text with no number, text with something after the number such as "2x", and
        // zero, negative or NaN values. "max" skips the parse and leaves speed at 0, which the
        // server takes as unpaced.
        if (end == o.speed.c_str() || *end != '\0' || !(speed > 0)) {
            std::fprintf(stderr, "ether: --speed takes max or a positive number, not %s\n",
                         o.speed.c_str());
            return kBadConfiguration;
        }
    }
    // By default a third of the time-out, capped at 10000 ms: a time-out of 30000 gives 10000, one
    // of 6000 gives 2000. A station can then miss a heartbeat and still be heard in time.
    const uint32_t heartbeat_ms =
        o.heartbeat_ms.value_or(std::min(kDefaultHeartbeatMs, o.station_timeout_ms / 3));
    // Widened to 64 bits so that doubling a large value can't wrap round and pass the check.
    if (uint64_t{heartbeat_ms} * 2 > o.station_timeout_ms) {
        std::fprintf(stderr,
                     "ether: --heartbeat-ms must be at most half of --station-timeout-ms\n");
        return kBadConfiguration;
    }
    // Rejected rather than ignored in real time. The speed is compared as text, so an explicit
    // "max" is still accepted.
    if (!virtual_time && (o.wait_for != 0 || o.stop_at_s || o.speed != "max")) {
        std::fprintf(stderr, "ether: --wait-for, --stop-at and --speed need --clock virtual\n");
        return kBadConfiguration;
    }
    // Virtual time needs no allowance for late messages, because it moves on only when everything
    // sent at the current moment has been handled.
    const uint64_t decision_delay_us = o.decision_delay_us.value_or(virtual_time ? 0 : 300);
    std::unique_ptr<LinkModel> links;
    LoraInterference::Options interference;
    const LinkModel *known = nullptr;
    const TopologyLinks *world = nullptr;
    if (!o.topology.empty()) {
        TopologyResult r = loadTopology(o.topology);
        if (const auto *e = std::get_if<TopologyError>(&r)) {
            std::fprintf(stderr, "ether: %s\n", e->text().c_str());
            return kBadConfiguration;
        }
        // A reference into r, so it is valid only inside this block.
        const Topology &t = std::get<Topology>(r);
        interference.capture_threshold_db = t.medium.capture_threshold_db;
        interference.lock_symbols = t.medium.lock_symbols;
        interference.isolation = t.medium.croce_isolation ? LoraInterference::Isolation::kCroce
                                                          : LoraInterference::Isolation::kGoursaud;
        auto table = std::make_unique<TopologyLinks>(t, o.seed);
        // Printing the table ends the run here, before a capture or log file is opened or a socket
        // bound.
        if (o.print_links) {
            table->describe(std::cout, kDescribeFreqHz, kDescribeBwHz, uint8_t(o.links_sf),
                            o.usable_only);
            return 0;
        }
        std::printf(
            "ether: topology %s: %zu nodes, %zu links (at 869.618 MHz, 62.5 kHz), seed %llu\n",
            o.topology.c_str(), t.nodes.size(), table->linkCount(kDescribeFreqHz, kDescribeBwHz),
            static_cast<unsigned long long>(o.seed));
        // Taken before the table moves into links; moving the unique_ptr leaves the object where
        // it is. It stays null without a topology, and addWorldCommands() is given that null.
        world = table.get();
        links = std::move(table);
    } else {
        if (o.print_links || o.usable_only) {
            std::fprintf(stderr, "ether: --print-links needs --topology\n");
            return kBadConfiguration;
        }
        links = std::make_unique<FixedLinks>(FixedLinks::Options{o.rssi_dbm, o.snr_db});
    }
    if (o.usable_only && !o.print_links) {
        std::fprintf(stderr, "ether: --usable goes with --print-links\n");
        return kBadConfiguration;
    }
    // The join handler needs the model after links has been moved into the medium.
    known = links.get();

    // Both are declared ahead of the server, so they are destroyed after it: the server holds bare
    // pointers to them as observers.
    std::unique_ptr<PcapWriter> pcap;
    std::unique_ptr<OutcomeLog> log;
    std::string error;
    if (!o.pcap.empty()) {
        pcap = PcapWriter::open(
            o.pcap, o.pcap_mode == "tx" ? PcapWriter::Mode::kTx : PcapWriter::Mode::kRx, &error,
            o.pcap_format == "pcap" ? PcapWriter::Format::kPcap : PcapWriter::Format::kPcapng);
        if (!pcap) {
            std::fprintf(stderr, "ether: --pcap: %s\n", error.c_str());
            return kBadConfiguration;
        }
    }
    OutcomeLog::Level level = OutcomeLog::Level::kHeard;
    // Checked even when no outcome log was asked for, so a mistyped level always stops the start.
    if (!OutcomeLog::parseLevel(o.outcome_log_level, &level)) {
        std::fprintf(stderr, "ether: --outcome-log-level: '%s' is not all, heard or tx\n",
                     o.outcome_log_level.c_str());
        return kBadConfiguration;
    }
    if (!o.outcome_log.empty()) {
        log = OutcomeLog::open(o.outcome_log, level, &error);
        if (!log) {
            std::fprintf(stderr, "ether: --outcome-log: %s\n", error.c_str());
            return kBadConfiguration;
        }
    }

    auto medium = std::make_unique<LoraMedium>(std::move(links),
                                               std::make_unique<LoraInterference>(interference),
                                               LoraMedium::Options{decision_delay_us});
    // The server owns the medium from its construction on; this pointer serves the reports, the
    // control commands and the final counters while the server lives.
    LoraMedium *lora = medium.get();
    EtherServer::Options so;
    so.listen = o.listen;
    so.station_timeout_ms = o.station_timeout_ms;
    so.heartbeat_ms = uint16_t(heartbeat_ms);
    so.tx_rate_per_s = o.tx_rate_per_s;
    so.tx_burst = o.tx_burst;
    so.realtime = o.realtime;
    so.send_thread = o.send_thread;
    so.verbose = o.verbose;
    so.virtual_time = virtual_time;
    so.wait_for = o.wait_for;
    // Seconds become whole microseconds by rounding, so 1.5 gives 1500000. Without the option
    // stop_at_us keeps kNever and time has no end of its own.
    if (o.stop_at_s) so.stop_at_us = uint64_t(std::llround(*o.stop_at_s * 1e6));
    so.speed = speed;
    so.grace_ms = o.grace_ms;
    so.lookahead = o.lookahead;
    so.seed = o.seed;
    so.rtc_epoch_s = o.epoch_s;
    EtherServer server(so, std::move(medium));
    FrameTally tally;
    server.addObserver(&tally);
    if (pcap) {
        // Captures of a simulated run are dated by the run's own epoch, so they repeat too.
        if (virtual_time) pcap->setTimeOffsetUs(o.epoch_s * 1000000);
        server.addObserver(pcap.get());
    }
    if (log) server.addObserver(log.get());
    server.setReportHandler([lora, &tally](uint64_t now_us) {
        std::fputs(counterReport(lora->counters(now_us), &tally).c_str(), stdout);
        std::fflush(stdout);
    });
    const bool with_topology = !o.topology.empty();
    // Only a warning: the station's join is not refused here. Without a topology there is no list
    // of nodes to check against, so nothing is printed.
    server.setJoinHandler([known, with_topology](int node) {
        if (with_topology && !known->knows(node))
            std::printf(
                "ether: station %d is not in the topology: it hears nothing and is "
                "heard by nobody\n",
                node);
    });
    if (!server.bind(&error)) {
        std::fprintf(stderr, "ether: %s\n", error.c_str());
        return 1;
    }
    // Declared after the server it refers to, so it is destroyed first, on the early return below
    // too.
    std::unique_ptr<EtherControl> control;
    if (!o.control.empty()) {
        control = std::make_unique<EtherControl>(server);
        addWorldCommands(*control, server, *lora, world);
        addTimeCommands(*control, server);
        if (!control->listen(o.control, &error)) {
            std::fprintf(stderr, "ether: %s\n", error.c_str());
            return 1;
        }
    }
    g_server = &server;
    // Zeroed flags mean no SA_RESTART, so a signal can interrupt a blocking system call instead of
    // having it resumed.
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = onReport;
    sigaction(SIGUSR1, &sa, nullptr);
    std::printf("ether: listening on %s\n", server.address().c_str());
    if (virtual_time)
        std::printf("ether: virtual time, speed %s, waiting for %u stations, seed %llu\n",
                    o.speed.c_str(), o.wait_for, static_cast<unsigned long long>(o.seed));
    if (control) {
        std::printf("ether: control on %s\n", control->address().c_str());
        control->start();
    }
    std::fflush(stdout);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    server.run();
    g_server = nullptr;
    if (control) control->stop();
    // Whatever is still on air is decided now, so that the log and capture are complete. In
    // virtual time the run ends at its own moment: what would fall due later never happens.
    const uint64_t end_us = virtual_time ? server.now() : kivra::monoNowUs() + decision_delay_us;
    server.finish(end_us);
    // finish() may still pass decisions to the observers, so the log is flushed and the counters
    // are read only after it.
    if (log) log->flush();
    const EtherServer::Counters c = server.counters();
    if (virtual_time) std::printf("ether: virtual time stopped at %.6f s\n", double(end_us) / 1e6);
    // The medium's clock is simulated time in a virtual run, so its counters must be asked for at
    // end_us there, not at the host's time.
    std::fputs(
        counterReport(lora->counters(virtual_time ? end_us : kivra::monoNowUs()), &tally).c_str(),
        stdout);
    std::printf(
        "ether: stopped; %llu datagrams, %llu malformed, %llu frames, %llu deliveries, %llu late "
        "reports\n",
        static_cast<unsigned long long>(c.datagrams), static_cast<unsigned long long>(c.malformed),
        static_cast<unsigned long long>(c.frames), static_cast<unsigned long long>(c.deliveries),
        static_cast<unsigned long long>(lora->lateReports()));
    std::printf(
        "ether: misbehaviour: %llu transmissions cut by the same station's next, %llu dropped "
        "over the rate limit, %llu messages dropped over a station's queue bound\n",
        static_cast<unsigned long long>(c.tx_overlaps),
        static_cast<unsigned long long>(c.tx_rate_dropped),
        static_cast<unsigned long long>(c.queue_dropped));
    if (c.ahead_late != 0) {
        std::printf("ether: %llu frame messages reached a station past their moment\n",
                    static_cast<unsigned long long>(c.ahead_late));
    }
    if (c.socket_dropped != 0) {
        std::printf("ether: %llu datagrams dropped by the host before the ether read them\n",
                    static_cast<unsigned long long>(c.socket_dropped));
    }
    if (log) {
        const OutcomeLog::Counts n = log->counts();
        std::string by;
        // The array index is the Outcome's value. Outcomes that never occurred are left out, and
        // if none did the summary says "none".
        for (size_t i = 0; i < n.rx_by_outcome.size(); ++i) {
            if (n.rx_by_outcome[i] == 0) continue;
            by += std::string(by.empty() ? "" : ", ") + outcomeName(Outcome(i)) + " " +
                  std::to_string(n.rx_by_outcome[i]);
        }
        std::printf(
            "ether: outcome log (%s): %llu transmissions, %llu receptions (%s), %llu written, "
            "%llu counted only\n",
            OutcomeLog::levelName(level), static_cast<unsigned long long>(n.tx),
            static_cast<unsigned long long>(n.rx), by.empty() ? "none" : by.c_str(),
            static_cast<unsigned long long>(n.rx_written),
            static_cast<unsigned long long>(n.rx - n.rx_written));
    }
    // How promptly verdicts left: the share sent within each time after the end of air.
    uint64_t decided = 0;  // frames with verdicts
    // The buckets' sum is the divisor for the percentages below; when it is zero the whole line is
    // skipped.
    for (uint64_t n : c.verdicts_after) decided += n;
    if (decided > 0) {
        std::string line = "ether: verdicts sent after end of air:";
        uint64_t so_far = 0;
        // Shares are cumulative except in the last bucket, which has no upper bound and shows its
        // own share. With 6 verdicts in bucket 0, 3 in bucket 2 and 1 in the last, the line reads
        // <64 us 60.0%, <256 us 90.0%, rest 10.0%. Empty buckets are not printed, as they would
        // only repeat the previous share.
        for (size_t k = 0; k < c.verdicts_after.size(); ++k) {
            so_far += c.verdicts_after[k];
            if (c.verdicts_after[k] == 0) continue;
            char b[64];
            if (k + 1 < c.verdicts_after.size())
                std::snprintf(b, sizeof b, " <%llu us %.1f%%", 64ull << k,
                              100.0 * so_far / decided);
            else
                std::snprintf(b, sizeof b, " rest %.1f%%", 100.0 * c.verdicts_after[k] / decided);
            line += b;
        }
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

}  // namespace quorrel
