// Measures how late the ether makes receive-done: for every frame, each receiver's DIO1 rise
// (RxDone) against the sender's first preamble chip plus the time on air. Starts the real
// `ether` daemon and 20 stations in this process, talking to their chips as a driver would.
//
//   bench_ether_latency [--ether PATH] [--stations N] [--rounds N]
//
// Phase 1: one channel, the stations send in turn; each frame reaches all other stations.
// Phase 2: the stations split into channels of four; one sender per channel at a time, so
// several frames are on air at once.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PortRangeArg.h"
#include "kivra/MonoClock.h"
#include "kivra/Station.h"
#include "kivra/Sx1262Defs.h"
#include "kivra/air/TimeOnAir.h"

extern char **environ;

namespace {

using namespace kivra;

struct Config {
    std::string ether = ETHER_BIN;
    int stations = 20;
    int rounds = 10;
    // The ether on the first port, then one per station.
    uint16_t first_port = 3000, last_port = 9999;
};

constexpr uint8_t kSf = 7;
constexpr uint8_t kBw = 0x06;  // 500 kHz: short frames, many samples
constexpr uint16_t kPreamble = 8;
constexpr size_t kPayload = 32;

class Client {
  public:
    explicit Client(std::unique_ptr<Station> st) : _st(std::move(st)) {
        _st->setPinCallback(&Client::onPin, this);
    }
    void cmd(std::vector<uint8_t> out) {
        while (_st->pin(2) != 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
        std::vector<uint8_t> in(out.size());
        _st->transfer(out.data(), out.size(), in.data());
    }
    void configure(uint32_t freq_hz) {
        cmd({sx::kSetStandby, 0});
        cmd({sx::kSetPacketType, sx::kPacketTypeLora});
        const uint32_t w = static_cast<uint32_t>(double(freq_hz) * 33554432.0 / 32e6 + 0.5);
        cmd({sx::kSetRfFrequency, uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)});
        cmd({sx::kSetPaConfig, 0x04, 0x07, 0x00, 0x01});
        cmd({sx::kSetTxParams, 0x16, 0x02});
        cmd({sx::kSetModulationParams, kSf, kBw, 0x01, 0x00});
        cmd({sx::kSetBufferBaseAddress, 0, 0});
        const uint16_t done = sx::kIrqTxDone | sx::kIrqRxDone;
        cmd({sx::kSetDioIrqParams, 0x03, 0xFF, uint8_t(done >> 8), uint8_t(done), 0, 0, 0, 0});
    }
    void clearIrq() { cmd({sx::kClearIrqStatus, 0xFF, 0xFF}); }
    void packetParams(uint8_t len) { cmd({sx::kSetPacketParams, 0, kPreamble, 0, len, 1, 0}); }
    void receive() {
        cmd({sx::kClearIrqStatus, 0xFF, 0xFF});
        packetParams(0xFF);
        cmd({sx::kSetRx, 0xFF, 0xFF, 0xFF});
    }
    void send(uint8_t tag) {
        cmd({sx::kClearIrqStatus, 0xFF, 0xFF});
        std::vector<uint8_t> w{sx::kWriteBuffer, 0};
        for (size_t i = 0; i < kPayload; ++i) w.push_back(uint8_t(tag + i));
        cmd(w);
        packetParams(kPayload);
        cmd({sx::kSetTx, 0, 0, 0});
    }
    uint64_t lastTxStartUs() {
        return _st->withModel([](Sx1262Model &m) { return m.lastTxStartUs(); });
    }
    uint64_t lastRxDoneUs() {
        return _st->withModel([](Sx1262Model &m) { return m.lastRxDoneUs(); });
    }
    uint32_t violations() {
        return _st->withModel([](Sx1262Model &m) { return m.violationCount(); });
    }
    int rises() const { return _rises; }
    uint64_t lastRiseUs() const { return _last_rise_us; }

  private:
    static void onPin(void *ctx, int pin, int level) {
        auto *self = static_cast<Client *>(ctx);
        if (pin == 1 && level == 1) {
            self->_last_rise_us = monoNowUs();
            ++self->_rises;
        }
    }
    std::unique_ptr<Station> _st;
    std::atomic<int> _rises{0};
    std::atomic<uint64_t> _last_rise_us{0};
};

// The chip model's own RxDone moment against the ideal: how well the receiver placed the frame
// in time, before its timer thread woke up and called back.
std::vector<double> g_model_late;

struct Summary {
    size_t samples = 0;
    size_t missing = 0;
    double median_us = 0, p99_us = 0, max_us = 0, min_us = 0;
};

Summary summarise(std::vector<double> v, size_t missing) {
    Summary s;
    s.samples = v.size();
    s.missing = missing;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
    };
    s.median_us = at(0.5);
    s.p99_us = at(0.99);
    s.max_us = v.back();
    s.min_us = v.front();
    return s;
}

void print(const char *name, const Summary &s) {
    std::printf(
        "%-28s samples %5zu  missing %3zu  min %7.0f  median %7.0f  p99 %7.0f  max %7.0f  (us)\n",
        name, s.samples, s.missing, s.min_us, s.median_us, s.p99_us, s.max_us);
}

// One slot: the senders transmit together, the others listen; returns the lateness samples.
void runSlot(std::vector<std::unique_ptr<Client>> &clients, const std::vector<int> &senders,
             const std::vector<std::vector<int>> &receivers, uint8_t tag, std::vector<double> &out,
             size_t &missing) {
    const uint64_t toa =
        loraTimeOnAirUs(LoraFrameParams{kSf, kBw, 1, false, kPreamble, false, true}, kPayload);
    std::vector<int> before(clients.size());
    for (size_t i = 0; i < clients.size(); ++i) before[i] = clients[i]->rises();
    for (int s : senders) clients[size_t(s)]->send(tag);
    // Wait for every expected receive-done, not a fixed time: under load a verdict may come
    // late, and a rise that arrived after the window used to be taken for the next slot's (a
    // receive-done "before the end of air") while its latched flag hid that slot's own rise.
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::microseconds(toa) + std::chrono::seconds(2);
    for (;;) {
        bool all = true;
        for (size_t k = 0; k < senders.size() && all; ++k) {
            for (int r : receivers[k]) {
                if (clients[size_t(r)]->rises() <= before[size_t(r)]) all = false;
            }
        }
        if (all || std::chrono::steady_clock::now() > give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (size_t k = 0; k < senders.size(); ++k) {
        const uint64_t ideal = clients[size_t(senders[k])]->lastTxStartUs() + toa;
        for (int r : receivers[k]) {
            Client &c = *clients[size_t(r)];
            if (c.rises() != before[size_t(r)] + 1) {
                ++missing;
                continue;
            }
            out.push_back(double(int64_t(c.lastRiseUs()) - int64_t(ideal)));
            g_model_late.push_back(double(int64_t(c.lastRxDoneUs()) - int64_t(ideal)));
        }
        for (int r : receivers[k]) clients[size_t(r)]->clearIrq();
    }
    for (int s : senders) clients[size_t(s)]->receive();
}

}  // namespace

int main(int argc, char **argv) {
    Config cfg;
    const char *usage =
        "usage: %s [--ether PATH] [--stations N] [--rounds N] [--ports FIRST-LAST]\n";
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf(usage, argv[0]);
            std::printf(
                "Starts the ether and N stations (default 20, at least 4) in this process and "
                "measures\nreceive-done against the frame's end of air, over N rounds "
                "(default 10).\n  --ether PATH  the ether program (default the one built "
                "beside this bench)\n  --ports FIRST-LAST  the ether listens on FIRST, the "
                "stations take the next N ports\n                (default 3000-9999)\n");
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s needs a value; see --help\n", argv[0], a.c_str());
            return 2;
        }
        if (a == "--ether")
            cfg.ether = argv[i + 1];
        else if (a == "--stations")
            cfg.stations = std::atoi(argv[i + 1]);
        else if (a == "--rounds")
            cfg.rounds = std::atoi(argv[i + 1]);
        else if (a == "--ports") {
            if (!bench::parsePortRange(argv[0], argv[i + 1], &cfg.first_port, &cfg.last_port))
                return 2;
        } else {
            std::fprintf(stderr, usage, argv[0]);
            return 2;
        }
    }
    cfg.stations = std::max(cfg.stations, 4);
    if (int(cfg.last_port) - int(cfg.first_port) < cfg.stations) {
        std::fprintf(stderr, "%s: --ports %u-%u cannot hold the ether and %d stations\n", argv[0],
                     unsigned(cfg.first_port), unsigned(cfg.last_port), cfg.stations);
        return 2;
    }

    int fds[2];
    if (pipe(fds) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string listen_flag = "--listen", listen = "127.0.0.1:" + std::to_string(cfg.first_port);
    char *ether_argv[] = {cfg.ether.data(), listen_flag.data(), listen.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, cfg.ether.c_str(), &actions, nullptr, ether_argv, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", cfg.ether.c_str());
        return 1;
    }
    close(fds[1]);
    FILE *out = fdopen(fds[0], "r");
    char line[256] = "";
    if (fgets(line, sizeof line, out) == nullptr || std::strrchr(line, ':') == nullptr) {
        std::fprintf(stderr, "the ether did not start\n");
        return 1;
    }
    const std::string ether_addr =
        "127.0.0.1:" + std::to_string(std::atoi(std::strrchr(line, ':') + 1));

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < cfg.stations; ++i) {
        std::string error;
        std::unique_ptr<Station> st = Station::open(
            100 + i, "127.0.0.1:" + std::to_string(cfg.first_port + 1 + i), ether_addr, &error);
        if (!st) {
            std::fprintf(stderr, "station %d: %s\n", i, error.c_str());
            kill(pid, SIGTERM);
            return 1;
        }
        clients.push_back(std::make_unique<Client>(std::move(st)));
    }

    std::printf(
        "ether latency: %d stations, SF%u / 500 kHz, %zu-byte frames, receive-done minus (TX start "
        "+ time on air)\n",
        cfg.stations, unsigned(kSf), kPayload);

    // Phase 1: one channel, one sender at a time, everyone else listens.
    for (auto &c : clients) {
        c->configure(869618000);
        c->receive();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<double> one;
    size_t one_missing = 0;
    for (int r = 0; r < cfg.rounds; ++r) {
        for (int s = 0; s < cfg.stations; ++s) {
            std::vector<int> rx;
            for (int k = 0; k < cfg.stations; ++k) {
                if (k != s) rx.push_back(k);
            }
            runSlot(clients, {s}, {rx}, uint8_t(r * 31 + s), one, one_missing);
        }
    }

    // Phase 2: channels of four stations; all channels send at once.
    const int groups = cfg.stations / 4;
    for (int i = 0; i < cfg.stations; ++i) {
        clients[size_t(i)]->configure(868100000 + uint32_t(i % groups) * 600000);
        clients[size_t(i)]->receive();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<double> many;
    size_t many_missing = 0;
    for (int r = 0; r < cfg.rounds * 4; ++r) {
        std::vector<int> senders;
        std::vector<std::vector<int>> receivers;
        for (int g = 0; g < groups; ++g) {
            std::vector<int> members;
            for (int i = g; i < groups * 4; i += groups) members.push_back(i);
            const int sender = members[size_t(r % 4)];
            senders.push_back(sender);
            std::vector<int> rx;
            for (int m : members) {
                if (m != sender) rx.push_back(m);
            }
            receivers.push_back(rx);
        }
        runSlot(clients, senders, receivers, uint8_t(r), many, many_missing);
    }

    const Summary s1 = summarise(one, one_missing);
    const Summary s2 = summarise(many, many_missing);
    std::vector<double> all = one;
    all.insert(all.end(), many.begin(), many.end());
    const Summary sa = summarise(all, one_missing + many_missing);
    char name[64];
    std::snprintf(name, sizeof name, "one channel, %d receivers", cfg.stations - 1);
    print(name, s1);
    std::snprintf(name, sizeof name, "%d channels at once", groups);
    print(name, s2);
    print("all", sa);
    print("  of which frame placement", summarise(g_model_late, 0));
    uint32_t violations = 0;
    for (auto &c : clients) violations += c->violations();
    std::printf("chip violations: %u\n", violations);
    std::printf("goal p99 < 2000 us: %s\n", sa.p99_us < 2000 ? "met" : "NOT met");

    clients.clear();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    fclose(out);
    return 0;
}
