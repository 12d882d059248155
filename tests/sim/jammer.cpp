// A station that keeps its channel busy without a gap, for tests that need a frame lost to
// interference at a known receiver: joins the ether as JAMMER (and, as passive receivers, each
// LISTENER), prints "jamming" once its first frame is scheduled, then sends the longest frames
// end to end, each with the exact start time of the previous one's end, until SIGTERM or SIGINT.
//
//   sim_test_jammer ETHER_HOST:PORT JAMMER [LISTENER...]
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kivra/MonoClock.h"
#include "kivra/TimeOnAir.h"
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
    if (argc < 3 || std::string(argv[1]) == "--help") {
        std::fprintf(argc < 3 ? stderr : stdout, "usage: %s ETHER_HOST:PORT JAMMER [LISTENER...]\n",
                     argv[0]);
        return argc < 3 ? 2 : 0;
    }
    std::vector<quorrel::StationLoad::Station> stations;
    for (int i = 2; i < argc; ++i) stations.push_back({std::atoi(argv[i]), channel(), 22});
    const int jammer = stations.front().node;
    std::string error;
    auto load = quorrel::StationLoad::open(argv[1], stations, &error);
    if (!load) {
        std::fprintf(stderr, "jammer: %s\n", error.c_str());
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    constexpr size_t kLen = 255;
    const uint64_t airtime = quorrel::StationLoad::airtimeUs(channel(), kLen);
    uint64_t start = kivra::monoNowUs() + 20000;
    std::printf("jamming\n");
    std::fflush(stdout);
    while (!g_stop) {
        load->play({{0, jammer, kLen}}, start);
        start += airtime;
    }
    load->leaveAll();
    return 0;
}
