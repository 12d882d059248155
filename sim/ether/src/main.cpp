// ether: the shared radio medium of a Quorrel simulation. Stations (simulated SX1262 chips in
// node processes) join over UDP; every frame one of them sends reaches the others as the
// medium model decides.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "quorrel/EtherServer.h"
#include "quorrel/LoraMedium.h"

namespace {

quorrel::EtherServer *g_server = nullptr;

void onSignal(int) {
    if (g_server != nullptr) g_server->stop();
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"ether - the shared radio medium between simulated SX1262 stations"};
    quorrel::EtherServer::Options options;
    struct { double rssi_dbm = -80.0; double snr_db = 8.0; } medium;
    app.add_option("--listen", options.listen,
                   "UDP address to listen on, HOST:PORT (port 0 = any free port)")
        ->required();
    app.add_option("--rssi-dbm", medium.rssi_dbm, "RSSI of every received frame, dBm")
        ->capture_default_str();
    app.add_option("--snr-db", medium.snr_db, "SNR of every received frame, dB")
        ->capture_default_str();
    app.add_option("--station-timeout-ms", options.station_timeout_ms,
                   "forget a station not heard from for this long, ms")
        ->capture_default_str()
        ->check(CLI::Range(500u, 3600000u));
    app.add_flag("--verbose", options.verbose, "log joins, leaves and frames");
    CLI11_PARSE(app, argc, argv);

    quorrel::EtherServer server(
        options, quorrel::LoraMedium::allHearAll(medium.rssi_dbm, medium.snr_db));
    std::string error;
    if (!server.bind(&error)) {
        std::fprintf(stderr, "ether: %s\n", error.c_str());
        return 1;
    }
    g_server = &server;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::printf("ether: listening on %s\n", server.address().c_str());
    std::fflush(stdout);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    server.run();
    const quorrel::EtherServer::Counters c = server.counters();
    std::printf(
        "ether: stopped; %llu datagrams, %llu malformed, %llu frames, %llu deliveries\n",
        static_cast<unsigned long long>(c.datagrams), static_cast<unsigned long long>(c.malformed),
        static_cast<unsigned long long>(c.frames), static_cast<unsigned long long>(c.deliveries));
    return 0;
}
