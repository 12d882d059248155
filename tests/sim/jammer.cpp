// A station that keeps its channel busy without a gap, for tests that need a frame lost to
// interference at a known receiver, or arbitrary bytes on air: joins the ether as JAMMER (and,
// as passive receivers, each LISTENER), prints "jamming" once its first frame is scheduled,
// then sends frames of LEN bytes (default 255, the longest) end to end, each starting at the
// exact end of the previous one, until SIGTERM or SIGINT, or after COUNT frames.
//
//   sim_test_jammer ETHER_HOST:PORT JAMMER [LISTENER...] [--len LEN] [--count COUNT]
//                   [--port FIRST]   (the stations' own ports, FIRST upwards)
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kivra/air/TimeOnAir.h"
#include "quorrel/StationLoad.h"

namespace {

std::atomic<bool> g_stop{false};

void onStop(int) {
    g_stop = true;
}

// The repeaters' channel: 869.618 MHz, 62.5 kHz, SF8.
kivra::AirConfig channel() {
    kivra::AirConfig c;
    c.freq_hz = 869618000;
    c.bw_code = 0x03;
    c.sf = 8;
    c.preamble_symbols = 16;
    c.sync_word = 0x1424;
    c.ldro = kivra::loraLdroRecommended(c.sf, c.bw_code);
    return c;
}

}  // namespace

int main(int argc, char **argv) {
    const bool help =
        argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
    if (argc < 3 || help) {
        std::fprintf(help ? stdout : stderr,
                     "usage: %s ETHER_HOST:PORT JAMMER [LISTENER...] [--len LEN] [--count N] "
                     "[--port FIRST]\n",
                     argv[0]);
        return help ? 0 : 2;
    }
    std::vector<quorrel::StationLoad::Station> stations;
    size_t len = 255;
    long count = -1;
    uint16_t first_port = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--len" && i + 1 < argc) {
            len = size_t(std::atol(argv[++i]));
        } else if (a == "--port" && i + 1 < argc) {
            first_port = uint16_t(std::atoi(argv[++i]));
        } else if (a == "--count" && i + 1 < argc) {
            count = std::atol(argv[++i]);
        } else {
            stations.push_back({std::atoi(argv[i]), channel(), 22});
        }
    }
    if (stations.empty() || len == 0 || len > 255) {
        std::fprintf(stderr, "jammer: a jammer node and a length of 1 to 255 bytes\n");
        return 2;
    }
    const int jammer = stations.front().node;
    std::string error;
    auto load = quorrel::StationLoad::open(argv[1], stations, &error, 5000, first_port);
    if (!load) {
        std::fprintf(stderr, "jammer: %s\n", error.c_str());
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    const uint64_t airtime = quorrel::StationLoad::airtimeUs(channel(), len);
    // The load's own clock: the host's, or the ether's simulated time.
    uint64_t start = load->nowUs() + 20000;
    std::printf("jamming\n");
    std::fflush(stdout);
    // In virtual time a schedule is played in one go (a station's grant may come between
    // two plays, and then it would hold time); "until stopped" is then a day and more of
    // frames, ended by a kill or by the ether's end.
    if (count < 0 && load->virtualTime()) count = 100000;
    if (count > 0) {
        // A known number: one schedule, then the end of its last frame, so that in virtual
        // time the stations leave while they wait rather than mid-moment.
        std::vector<quorrel::StationLoad::Tx> txs;
        for (long k = 0; k < count; ++k) txs.push_back({uint64_t(k) * airtime, jammer, len});
        load->play(txs, start);
        if (load->virtualTime()) load->settle(start + uint64_t(count) * airtime);
    }
    while (count < 0 && !g_stop) {
        load->play({{0, jammer, len}}, start);
        start += airtime;
    }
    load->leaveAll();
    return 0;
}
