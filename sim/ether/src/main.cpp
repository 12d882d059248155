// ether: the shared radio medium of a Quorrel simulation. Stations (simulated SX1262 chips in
// node processes) join over UDP; every frame one of them sends reaches the others as the
// medium model decides.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "kivra/NetAddress.h"
#include "quorrel/EtherApp.h"

namespace {
// Returned for a bad command line; the footer's exit status text promises these two numbers to
// scripts, so change both together.
constexpr int kUsage = 2;
constexpr int kFailed = 1;

// One line, whatever the text holds: the exit message is read in logs and by scripts.
std::string oneLine(std::string text) {
    // Replaces each character by itself and keeps the length: a CR LF pair becomes two spaces.
    for (char &c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// A malformed address is a usage error, found before anything starts.
CLI::Validator hostPort(bool port_optional) {
    return CLI::Validator(
        [port_optional](std::string &text) -> std::string {
            // Parsed only to see whether it can be; the result is dropped and the option keeps its
            // text.
            sockaddr_in address{};
            if (kivra::parseHostPort(text, port_optional, &address)) return "";
            return "malformed address '" + text + "' (expected HOST:PORT)";
        },
        "");
}

// Binds every option to a field of the options struct, parses, checks the rules that span two
// options, and hands over to runEther(), whose result becomes the exit status.
int run(int argc, char **argv) {
    CLI::App app{"ether - the shared radio medium between simulated SX1262 stations"};
    app.footer(
        "Signals: SIGINT or SIGTERM stops the ether (frames still on air are decided first, then\n"
        "the counters are printed); SIGUSR1 prints the medium's counters so far on standard\n"
        "output and carries on.\n"
        "Stations: a station heartbeats only when its link has been quiet for --heartbeat-ms; one\n"
        "not heard from for --station-timeout-ms is forgotten. A station's new frame that starts\n"
        "before its previous one ends cuts that one there; frames over --tx-rate-limit are\n"
        "dropped. Both, and messages over a station's queue bound in virtual time, are counted on\n"
        "the end report's \"misbehaviour\" line and in the control interface's counters.\n"
        "Exit status: 0 stopped by a signal, 1 the address cannot be bound or another failure "
        "(one\n"
        "line on standard error names it), 2 usage or a bad topology file.");
    // The struct's own initial values are the defaults. capture_default_str() copies the value a
    // field holds at that call into the help text, so a default changed after its option is
    // registered would be shown wrongly.
    quorrel::EtherAppOptions o;
    app.add_option("--listen", o.listen,
                   "UDP address to listen on, HOST:PORT (port 0 = any free port)")
        ->type_name("HOST:PORT")
        ->check(hostPort(true));
    app.add_option("--topology", o.topology,
                   "topology file (TOML, docs/topology.md): positions, antennas, propagation");
    app.add_option("--seed", o.seed,
                   "seed of every random draw (link shadowing; in virtual time also each "
                   "station's chip)")
        ->capture_default_str();
    app.add_option("--rssi-dbm", o.rssi_dbm,
                   "without a topology: RSSI of every received frame, dBm")
        ->capture_default_str();
    app.add_option("--snr-db", o.snr_db, "without a topology: SNR of every received frame, dB")
        ->capture_default_str();
    app.add_option("--pcap", o.pcap,
                   "write a LoRaTap capture (link type 270) to FILE; docs/captures.md");
    // IsMember compares the text exactly, so RX is refused; a new mode has to be added to this
    // list as well as to the help text.
    app.add_option("--pcap-mode", o.pcap_mode,
                   "rx: a record per reception attempt, one interface per receiving node; tx: a "
                   "record per transmission")
        ->check(CLI::IsMember({"rx", "tx"}))
        ->capture_default_str();
    app.add_option("--pcap-format", o.pcap_format,
                   "pcapng: interfaces per node, frame numbers in comments; pcap: classic "
                   "pcap-savefile, neither")
        ->check(CLI::IsMember({"pcapng", "pcap"}))
        ->capture_default_str();
    app.add_option("--outcome-log", o.outcome_log,
                   "write every transmission (frame number, packet hash, route, path, ...) and "
                   "its fate at each receiver as JSON lines");
    app.add_option("--outcome-log-level", o.outcome_log_level,
                   "receptions written: all; heard (not those below sensitivity, which are only "
                   "counted); tx (none, only counted)")
        ->check(CLI::IsMember({"all", "heard", "tx"}))
        ->capture_default_str();
    // The default depends on the clock mode, so it is written into the help text by hand instead
    // of being captured. The Range bounds carry the type uint64_t explicitly because both must
    // have one type; the largest delay is 0.1 s.
    app.add_option("--decision-delay-us", o.decision_delay_us,
                   "decide a frame this long after its end, so late reports still count, us "
                   "[default: 300, in virtual time 0]")
        ->check(CLI::Range(uint64_t{0}, uint64_t{100000}));
    // From half a second to one hour.
    app.add_option("--station-timeout-ms", o.station_timeout_ms,
                   "forget a station not heard from for this long, ms")
        ->capture_default_str()
        ->check(CLI::Range(500u, 3600000u));
    // Range sees this value alone. The limit of half the station timeout ties two options
    // together, so it is not part of this check: with a timeout of 3000 ms, a heartbeat of 2000 ms
    // passes here although the most is 1500 ms.
    app.add_option("--heartbeat-ms", o.heartbeat_ms,
                   "heartbeat interval announced to stations; a station sends one only when it "
                   "and the ether have exchanged nothing for this long, ms (at most half the "
                   "station timeout) [default: 10000, or a third of the station timeout]")
        ->check(CLI::Range(100u, 60000u));
    // The lower bound is 0 because 0 stands for no limit; the burst below starts at 1, so it has
    // no such special value.
    app.add_option("--tx-rate-limit", o.tx_rate_per_s,
                   "transmissions one station may start per second (medium time); more are "
                   "dropped and counted, 0: no limit")
        ->capture_default_str()
        ->check(CLI::Range(0u, 1000000u));
    app.add_option("--tx-burst", o.tx_burst,
                   "transmissions one station may start at once above its rate")
        ->capture_default_str()
        ->check(CLI::Range(1u, 1000000u));
    // The exclamation mark makes --no-realtime store false in the same field. With neither flag
    // given, the field keeps its initial value.
    app.add_flag("--realtime,!--no-realtime", o.realtime,
                 "real time: run the deciding thread at the lowest real-time priority where the "
                 "host permits it (the default; never required), or not");
    app.add_flag("--send-thread", o.send_thread,
                 "real time: send datagrams from a thread of their own instead of the one that "
                 "decides (off by default: on loopback it gained nothing)");
    // Unlike --listen, the port must be given here, hence false.
    app.add_option("--control", o.control,
                   "serve the control interface (docs/ether-control.md) on TCP HOST:PORT")
        ->type_name("HOST:PORT")
        ->check(hostPort(false));
    app.add_flag("--print-links", o.print_links,
                 "print the topology's link table (power, SNR, floor, verdict) and exit");
    app.add_flag("--usable", o.usable_only, "with --print-links: only the links that decode");
    app.add_option("--links-sf", o.links_sf,
                   "with --print-links: the spreading factor whose floor links are judged by")
        ->check(CLI::Range(5, 12))
        ->capture_default_str();
    app.add_option("--clock", o.clock,
                   "real: the host's clock; virtual: simulated time in lock-step with the "
                   "stations")
        ->check(CLI::IsMember({"real", "virtual"}))
        ->capture_default_str();
    app.add_option("--speed", o.speed, "virtual time: max, or X times real time (1 = paced)")
        ->capture_default_str();
    app.add_option("--wait-for", o.wait_for,
                   "virtual time: keep time at 0 until this many stations have joined")
        ->capture_default_str();
    // The bounds are written as doubles so that fractions such as 2.5 seconds are accepted.
    app.add_option("--stop-at", o.stop_at_s,
                   "virtual time: at this simulated time, in seconds, write the logs and exit 0")
        ->check(CLI::Range(0.0, 1e9));
    app.add_option("--grace-ms", o.grace_ms,
                   "virtual time: name a station that runs this long (host time) without "
                   "saying it waits, ms")
        ->capture_default_str()
        ->check(CLI::Range(1u, 3600000u));
    app.add_flag("--lookahead", o.lookahead,
                 "virtual time: let stations out of each other's reach run at their own moments "
                 "while time lags (faster on large meshes; exact unless a station changes its "
                 "channel by itself, which the end report then names)");
    app.add_option("--epoch", o.epoch_s,
                   "virtual time: the nodes' wall clock at simulated time 0, Unix seconds")
        ->capture_default_str();
    app.add_flag("--verbose", o.verbose, "log joins, leaves and frames");
    // Parsing comes after all options are registered. Success must be caught before ParseError,
    // its base class, or --help would be reported as a usage error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        // exit() prints the help text that was asked for and returns 0.
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Does not use app.exit() here, because that returns the CLI library's own error codes;
        // scripts rely on 2 and a single line.
        std::fprintf(stderr, "ether: %s (see --help)\n", e.what());
        return kUsage;
    }
    // Checks that involve two options have to wait until parsing has filled both.
    if (o.usable_only && !o.print_links) {
        std::fprintf(stderr, "ether: --usable goes with --print-links (see --help)\n");
        return kUsage;
    }
    // This is why --listen is not marked as required above: printing the link table needs no
    // socket.
    if (o.listen.empty() && !o.print_links) {
        std::fprintf(stderr, "ether: --listen HOST:PORT is required (see --help)\n");
        return kUsage;
    }
    return quorrel::runEther(o);
}

}  // namespace

// Returns what run() gives; the final return is reached only by way of a handler. The handlers go
// from the most derived type to the catch-all, since bad_alloc is itself a std::exception and
// would otherwise get the general message.
int main(int argc, char **argv) {
    // Nothing may end the ether without a word: a core dump is no message.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        // A fixed text, printed without building a std::string, because memory has just run out.
        std::fprintf(stderr, "ether: out of memory\n");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ether: stopped by an unexpected error: %s\n",
                     oneLine(e.what()).c_str());
    } catch (...) {
        std::fprintf(stderr, "ether: stopped by an unexpected error\n");
    }
    return kFailed;
}
