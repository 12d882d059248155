// meshcli: a client station of the mesh, for people and for tests. It joins the simulated
// ether as a node of its own, lists the repeaters it hears, logs in to them and asks for
// status, telemetry, neighbours and more, one command per call or interactively.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <new>
#include <sstream>

#include <CLI/CLI.hpp>

#include "CliError.h"
#include "Client.h"
#include "Commands.h"
#include "idle.h"

using namespace meshcli;

namespace {

void onInterrupt(int) {
    requestInterrupt();
}

std::string envOr(const char *name, const std::string &fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != 0 ? v : fallback;
}

std::string defaultIdDir() {
    std::string home = envOr("HOME", "");
    return envOr("MESHCLI_ID_DIR", home.empty() ? "" : home + "/.meshcli");
}

// One line, whatever the text holds: scripts read the message after the status.
std::string oneLine(std::string text) {
    for (char &c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

int run(int argc, char **argv) {
    ClientOptions opt;
    opt.radio.ether = envOr("QUORREL_ETHER", "");
    opt.radio.bind = envOr("QUORREL_BIND_ADDR", "127.0.0.1");
    opt.id_dir = defaultIdDir();

    CLI::App app{
        "meshcli: a client station that talks to mesh repeaters over the simulated ether.\n"
        "Exit status: 0 ok, 1 environment error, 2 usage, 3 unknown repeater, no session or "
        "no\nknown route, 4 no reply within the time-out, 5 not allowed for this session, 6 "
        "cmd:\nacknowledged but no reply text came, 7 cmd --verify: the value read back "
        "differs.",
        "meshcli"};
    app.fallthrough();
    app.require_subcommand(1);
    app.add_option("--ether", opt.radio.ether, "Ether daemon HOST:PORT (default $QUORREL_ETHER)");
    app.add_option("--bind", opt.radio.bind, "Local address of the station (default 127.0.0.1)");
    app.add_option("--id-dir", opt.id_dir,
                   "Directory of identity, heard repeaters and sessions (default "
                   "$MESHCLI_ID_DIR, else ~/.meshcli)");
    auto *node_id = app.add_option("--node-id", opt.radio.node_id,
                                   "Station number in the simulation (default: from the identity)")
                        ->check(CLI::Range(0, 0x7FFFFFFF));
    app.add_flag("-v,--verbose", opt.verbose, "Trace frames received and sent on standard error");
    app.add_option("--freq", opt.radio.freq_mhz, "Channel frequency, MHz (default 869.618)");
    app.add_option("--bw", opt.radio.bw_khz, "Bandwidth, kHz (default 62.5)");
    app.add_option("--sf", opt.radio.sf, "Spreading factor (default 8)")->check(CLI::Range(5, 12));
    app.add_option("--cr", opt.radio.cr, "Coding rate denominator (default 5)")
        ->check(CLI::Range(5, 8));
    app.add_option("--tx-power", opt.radio.tx_power_dbm, "Transmit power, dBm (default 22)")
        ->check(CLI::Range(-9, 22));
    defineOutputOptions(app, opt);
    Invocation inv;
    defineCommands(app, inv, false);

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        // --help: in the JSON mode a document too, so that every line of output parses.
        std::ostringstream text;
        app.exit(e, text, std::cerr);
        if (opt.json) {
            std::cout << nlohmann::json{{"help", text.str()}}.dump() << "\n";
        } else {
            std::cout << text.str();
        }
        return EXIT_OK;
    } catch (const CLI::ParseError &e) {
        std::cerr << "meshcli: " << e.what() << " (see --help)\n";
        return EXIT_USAGE;
    }
    opt.node_id_given = node_id->count() > 0;

    // The wake-up channel exists before a signal handler may need it.
    velk_wake();
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    try {
        Client client(opt, std::cout, std::cerr);
        client.open();
        if (inv.wants_shell) return runShell(client);
        inv.run(client);
        client.finish();
        return EXIT_OK;
    } catch (const CliError &e) {
        std::cerr << "meshcli: " << e.what() << "\n";
        return e.status();
    } catch (const std::exception &e) {
        std::cerr << "meshcli: " << oneLine(e.what()) << "\n";
        return EXIT_ERROR;
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Whatever escapes (the option set-up, a failure outside the commands) ends with a line
    // and a status, never with a core dump.
    try {
        return run(argc, argv);
    } catch (const CLI::ParseError &e) {
        std::cerr << "meshcli: " << oneLine(e.what()) << " (see --help)\n";
        return EXIT_USAGE;
    } catch (const std::bad_alloc &) {
        std::cerr << "meshcli: out of memory\n";
    } catch (const std::exception &e) {
        std::cerr << "meshcli: stopped by an unexpected error: " << oneLine(e.what()) << "\n";
    } catch (...) {
        std::cerr << "meshcli: stopped by an unexpected error\n";
    }
    return EXIT_ERROR;
}
