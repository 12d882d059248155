// Measures whether the ether keeps up in real time with a thousand stations: the real `ether`
// with a topology of N nodes on a jittered grid (log-distance defaults, SF8 / 62.5 kHz, the
// node's own profile), and N protocol-level stations (StationLoad) in this process that send a
// mix of frame sizes at random (Poisson) times. For every verdict a station receives, the
// kernel's receive time stamp against the frame's ideal end of air gives its lateness, the
// decision delay included; the ether's CPU time comes from /proc.
//
//   bench_ether_load [--ether PATH] [--stations N] [--spacing-m M] [--seconds S]
//                    [--interval-s I]...   (each --interval-s is one phase: mean time between
//                                           one station's frames; default 60 and 10)
//                    [--clock real|virtual] (virtual: the same schedule in simulated time,
//                                           where every lateness must be 0)
//                    [--idle-s S]           (first: S seconds with no frames, the ether's idle
//                                           CPU; its RSS is printed after the joins and at the end)
//                    [--rogue-hz R]         (last: the last phase again, with one station in the
//                                           middle starting R transmissions a second, each over
//                                           its previous one; a probe station's heartbeats are
//                                           timed meanwhile, and the ether's RSS watched)
//                    [--ether-arg ARG]...   (passed on to the ether)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "PortRangeArg.h"
#include "kivra/EtherProtocol.h"
#include "kivra/MonoClock.h"
#include "kivra/air/TimeOnAir.h"
#include "quorrel/StationLoad.h"

extern char **environ;

namespace {

using quorrel::StationLoad;

struct Config {
    std::string ether = ETHER_BIN;
    int stations = 1000;
    double spacing_m = 400;
    double seconds = 30;
    std::vector<double> intervals_s;
    std::string clock = "real";
    double idle_s = 0;
    double rogue_hz = 0;
    std::vector<std::string> ether_args;
    // The ether on the first port, then one per station, then the heartbeat probe.
    uint16_t first_port = 3000, last_port = 9999;
};

long rssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// A station of its own that only heartbeats, every 10 ms, and times each answer; it also
// samples the ether's RSS, for the largest it reached.
class HeartbeatProbe {
  public:
    bool start(uint16_t port, uint16_t local_port, int node, pid_t ether) {
        _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(local_port);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
            return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (_fd < 0 || connect(_fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            return false;
        timeval tv{0, 200000};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        namespace wire = kivra::wire;
        uint8_t b[wire::kMaxDatagram];
        for (int tries = 0; tries < 25 && !_joined; ++tries) {
            send(_fd, b, wire::encode(wire::Join{node, kSession, kivra::monoNowUs()}, b, sizeof b),
                 0);
            const ssize_t n = recv(_fd, b, sizeof b, 0);
            const auto m = n > 0 ? wire::decode(b, size_t(n)) : std::nullopt;
            _joined = m && std::holds_alternative<wire::JoinAck>(*m);
        }
        if (!_joined) return false;
        _thread = std::thread([this, node, ether] {
            uint8_t buf[wire::kMaxDatagram];
            while (!_stop) {
                const uint64_t sent = kivra::monoNowUs();
                send(_fd, buf, wire::encode(wire::Heartbeat{node, kSession}, buf, sizeof buf), 0);
                bool answered = false;
                while (!answered) {
                    const ssize_t n = recv(_fd, buf, sizeof buf, 0);
                    if (n < 0) break;  // 200 ms without an answer
                    const auto m = wire::decode(buf, size_t(n));
                    answered = m && std::holds_alternative<wire::HeartbeatAck>(*m);
                }
                const uint64_t now = kivra::monoNowUs();
                _answers_us.push_back(answered ? double(now - sent) : 1e9);
                _max_rss_kb = std::max(_max_rss_kb, rssKb(ether));
                if (now < sent + 10000) usleep(useconds_t(sent + 10000 - now));
            }
        });
        return true;
    }
    // Answer times (1e9: none within 200 ms) and the largest RSS seen.
    std::vector<double> stop(long *max_rss_kb) {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        if (_fd >= 0) close(_fd);
        *max_rss_kb = _max_rss_kb;
        return _answers_us;
    }

  private:
    static constexpr uint64_t kSession = 0x9e0be5;
    int _fd = -1;
    bool _joined = false;
    std::atomic<bool> _stop{false};
    std::thread _thread;
    std::vector<double> _answers_us;
    long _max_rss_kb = 0;
};

void printHost() {
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("host: nproc %ld, load average %.2f %.2f %.2f\n", sysconf(_SC_NPROCESSORS_ONLN),
                load[0], load[1], load[2]);
}

double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

// The host's own timing noise, for reading the figures: a timing thread like the ether's
// (lowest real-time priority where permitted, 1 ns timer slack) that sleeps to 2 ms deadlines
// and records how late it wakes.
class WakeProbe {
  public:
    void start() {
        _stop = false;
        _samples.clear();
        _thread = std::thread([this] {
            kivra::tuneTimingThread();
            while (!_stop) {
                const uint64_t due = kivra::monoNowUs() + 2000;
                const timespec ts = kivra::monoTimespec(due);
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
                _samples.push_back(double(kivra::monoNowUs() - due));
            }
        });
    }
    std::vector<double> stop() {
        _stop = true;
        _thread.join();
        return _samples;
    }

  private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
    std::vector<double> _samples;
};

// A mix of frame sizes a mesh carries: acknowledgements and short texts, adverts and messages,
// long relayed messages.
size_t frameLength(std::mt19937_64 &rng) {
    const unsigned kind = rng() % 10;
    if (kind < 4) return 20 + rng() % 21;
    if (kind < 8) return 60 + rng() % 51;
    return 150 + rng() % 51;
}

}  // namespace

int main(int argc, char **argv) {
    Config cfg;
    const char *usage =
        "usage: %s [--ether PATH] [--stations N] [--spacing-m M] [--seconds S] "
        "[--interval-s I]... [--clock real|virtual] [--idle-s S] [--rogue-hz R] "
        "[--ether-arg ARG]... [--ports FIRST-LAST]\n";
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf(usage, argv[0]);
            std::printf(
                "Runs the ether with N stations (default 1000) on a jittered grid M metres "
                "apart\n(default 400); each phase lasts S seconds (default 30) and each "
                "--interval-s I adds\none phase with I seconds between one station's frames "
                "(default 60 and 10).\n  --ether PATH  the ether program (default the one "
                "built beside this bench)\n  --clock real|virtual  the ether's clock (default "
                "real)\n  --idle-s S  first a phase of S seconds without frames: the ether's "
                "idle CPU\n  --rogue-hz R  last the last phase again with one station starting "
                "R overlapping\n                transmissions a second; heartbeat answer times "
                "and the ether's RSS\n  --ether-arg ARG  one more argument for the ether "
                "(repeatable)\n  --ports FIRST-LAST  the ether listens on FIRST, the stations "
                "take the next N\n                ports and the probe the one after (default "
                "3000-9999)\n");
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
        else if (a == "--spacing-m")
            cfg.spacing_m = std::atof(argv[i + 1]);
        else if (a == "--seconds")
            cfg.seconds = std::atof(argv[i + 1]);
        else if (a == "--interval-s")
            cfg.intervals_s.push_back(std::atof(argv[i + 1]));
        else if (a == "--idle-s")
            cfg.idle_s = std::atof(argv[i + 1]);
        else if (a == "--rogue-hz")
            cfg.rogue_hz = std::atof(argv[i + 1]);
        else if (a == "--ether-arg")
            cfg.ether_args.push_back(argv[i + 1]);
        else if (a == "--ports") {
            if (!bench::parsePortRange(argv[0], argv[i + 1], &cfg.first_port, &cfg.last_port))
                return 2;
        } else if (a == "--clock" && (std::strcmp(argv[i + 1], "real") == 0 ||
                                      std::strcmp(argv[i + 1], "virtual") == 0))
            cfg.clock = argv[i + 1];
        else {
            std::fprintf(stderr, usage, argv[0]);
            return 2;
        }
    }
    if (cfg.intervals_s.empty()) cfg.intervals_s = {60, 10};
    if (int(cfg.last_port) - int(cfg.first_port) + 1 < cfg.stations + 2) {
        std::fprintf(stderr, "%s: --ports %u-%u cannot hold the ether, %d stations and the probe\n",
                     argv[0], unsigned(cfg.first_port), unsigned(cfg.last_port), cfg.stations);
        return 2;
    }
    const std::string ether_listen = "127.0.0.1:" + std::to_string(cfg.first_port);

    // The world: a jittered grid, as square as the count allows.
    char dir_pattern[] = "/tmp/bench-ether-load-XXXXXX";
    const std::string dir = mkdtemp(dir_pattern);
    const std::string world = dir + "/world.toml";
    {
        std::mt19937_64 rng(11);
        std::uniform_real_distribution<double> jitter(-0.3, 0.3);
        const int cols = int(std::ceil(std::sqrt(double(cfg.stations))));
        std::ofstream out(world);
        for (int i = 0; i < cfg.stations; ++i) {
            out << "[[node]]\nid = " << 1000 + i
                << "\nx_m = " << (i % cols + jitter(rng)) * cfg.spacing_m
                << "\ny_m = " << (i / cols + jitter(rng)) * cfg.spacing_m << "\n";
        }
    }

    int fds[2];
    if (pipe(fds) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> args{cfg.ether,    "--listen", ether_listen,
                                  "--topology", world,      "--station-timeout-ms",
                                  "30000",      "--clock",  cfg.clock};
    args.insert(args.end(), cfg.ether_args.begin(), cfg.ether_args.end());
    std::vector<char *> argv_e;
    for (std::string &s : args) argv_e.push_back(s.data());
    argv_e.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, cfg.ether.c_str(), &actions, nullptr, argv_e.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", cfg.ether.c_str());
        return 1;
    }
    close(fds[1]);
    FILE *out = fdopen(fds[0], "r");
    char line[512] = "";
    std::string topology_line;
    uint16_t port = 0;
    while (fgets(line, sizeof line, out) != nullptr) {
        if (std::strstr(line, "topology") != nullptr) topology_line = line;
        if (std::strstr(line, "listening on") != nullptr) {
            port = uint16_t(std::atoi(std::strrchr(line, ':') + 1));
            break;
        }
    }
    if (port == 0) {
        std::fprintf(stderr, "the ether did not start\n");
        return 1;
    }
    // Keep reading the ether's output so that it never blocks on a full pipe.
    std::thread drain([out] {
        char l[512];
        while (fgets(l, sizeof l, out) != nullptr) {
            if (std::strstr(l, "verdicts sent") != nullptr || std::strstr(l, "stopped") != nullptr)
                std::printf("\n%s", l);
        }
    });

    std::vector<StationLoad::Station> stations;
    kivra::AirConfig air;
    air.freq_hz = 869618000;
    air.bw_code = 0x03;
    air.sf = 8;
    air.preamble_symbols = 16;
    air.sync_word = 0x1424;
    for (int i = 0; i < cfg.stations; ++i) stations.push_back({1000 + i, air, 22});
    std::string error;
    std::unique_ptr<StationLoad> load = StationLoad::open(
        "127.0.0.1:" + std::to_string(port), stations, &error, 20000, uint16_t(cfg.first_port + 1));
    if (!load) {
        std::fprintf(stderr, "stations: %s\n", error.c_str());
        kill(pid, SIGTERM);
        return 1;
    }
    printHost();
    std::printf("ether load: %d stations, %s", cfg.stations, topology_line.c_str());
    std::printf("ether RSS after the joins: %.1f MB\n", double(rssKb(pid)) / 1024.0);
    double idle_cpu_share = 0;  // of one core, when measured
    if (cfg.idle_s > 0) {
        const double cpu0 = cpuSeconds(pid);
        const uint64_t wall0 = kivra::monoNowUs();
        std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(cfg.idle_s * 1000)));
        const double wall = double(kivra::monoNowUs() - wall0) / 1e6;
        idle_cpu_share = (cpuSeconds(pid) - cpu0) / wall;
        std::printf(
            "\nidle phase, %.0f s without frames: ether CPU %.2f%% of one core, RSS %.1f MB\n",
            wall, 100.0 * idle_cpu_share, double(rssKb(pid)) / 1024.0);
        printHost();
        std::fflush(stdout);
    }
    std::printf(
        "SF8 / 62.5 kHz, frames of 20-40 (40%%), 60-110 (40%%) and 150-200 (20%%) bytes; "
        "lateness = verdict received minus end of air (includes the decision delay: 300 us, "
        "0 in virtual time); clock %s\n",
        cfg.clock.c_str());

    std::mt19937_64 rng(3);
    std::vector<double> phases = cfg.intervals_s;
    if (cfg.rogue_hz > 0) phases.push_back(phases.back());
    for (size_t phase = 0; phase < phases.size(); ++phase) {
        const double interval_s = phases[phase];
        const bool rogue = cfg.rogue_hz > 0 && phase + 1 == phases.size();
        const int rogue_node = 1000 + cfg.stations / 2 + int(std::sqrt(double(cfg.stations))) / 2;
        // Each station sends at Poisson times, never while its previous frame is on air.
        std::vector<StationLoad::Tx> txs;
        std::exponential_distribution<double> gap(1.0 / (interval_s * 1e6));
        uint64_t rogue_txs = 0;
        if (rogue) {
            for (double t = 0; t < cfg.seconds * 1e6; t += 1e6 / cfg.rogue_hz, ++rogue_txs)
                txs.push_back({uint64_t(t), rogue_node, 200});
        }
        for (const StationLoad::Station &s : stations) {
            if (rogue && s.node == rogue_node) continue;
            double t = gap(rng);
            while (t < cfg.seconds * 1e6) {
                const size_t len = frameLength(rng);
                txs.push_back({uint64_t(t), s.node, len});
                t += double(StationLoad::airtimeUs(air, len)) + gap(rng);
            }
        }
        std::sort(txs.begin(), txs.end(),
                  [](const auto &a, const auto &b) { return a.at_us < b.at_us; });
        load->clearStats();
        const long rss_before_kb = rssKb(pid);
        HeartbeatProbe heartbeats;
        if (rogue && !heartbeats.start(port, uint16_t(cfg.first_port + 1 + cfg.stations),
                                       1000 + cfg.stations, pid))
            std::fprintf(stderr, "the heartbeat probe could not join\n");
        WakeProbe probe;
        probe.start();
        const double cpu0 = cpuSeconds(pid);
        const uint64_t wall0 = kivra::monoNowUs();
        const uint64_t t0 = load->nowUs() + 100000;
        load->play(txs, t0);
        // The last frames end.
        if (load->virtualTime())
            load->settle(t0 + uint64_t(cfg.seconds * 1e6) + 2000000);
        else
            std::this_thread::sleep_for(std::chrono::seconds(2));
        const double wall = double(kivra::monoNowUs() - wall0) / 1e6;
        if (load->virtualTime())
            std::printf("\n  simulated %.0f s in %.2f s of host time: %.1f x real time\n",
                        cfg.seconds + 2.1, wall, (cfg.seconds + 2.1) / wall);
        const double cpu = cpuSeconds(pid) - cpu0;
        const std::vector<double> wake = probe.stop();
        const StationLoad::Stats st = load->stats();
        std::printf(
            "\nphase: one frame per station every %.0f s on average, %.0f s\n"
            "  transmissions %llu (%.1f/s), frame datagrams received %llu (%.0f/s), verdicts %llu "
            "(%llu intact)\n"
            "  verdict lateness: median %.0f us, p99 %.0f us, p99.9 %.0f us, max %.0f us  "
            "(goal p99 < 2000 us: %s)\n"
            "  ether CPU: %.1f%% of one core; transmissions sent late by the load: %llu (max %llu "
            "us)\n"
            "  host timer wake-up lateness meanwhile: median %.0f us, p99 %.0f us, max %.0f us\n",
            interval_s, cfg.seconds, static_cast<unsigned long long>(st.sent),
            double(st.sent) / cfg.seconds, static_cast<unsigned long long>(st.frames),
            double(st.frames) / wall, static_cast<unsigned long long>(st.verdicts),
            static_cast<unsigned long long>(st.intact), percentile(st.lateness_us, 0.5),
            percentile(st.lateness_us, 0.99), percentile(st.lateness_us, 0.999),
            percentile(st.lateness_us, 1.0),
            percentile(st.lateness_us, 0.99) < 2000 ? "met" : "NOT met", 100.0 * cpu / wall,
            static_cast<unsigned long long>(st.late_sends),
            static_cast<unsigned long long>(st.max_send_late_us), percentile(wake, 0.5),
            percentile(wake, 0.99), percentile(wake, 1.0));
        std::printf("  ether CPU per transmission: %.1f us",
                    st.sent > 0 ? 1e6 * cpu / double(st.sent) : 0.0);
        // What the frames cost beyond the membership's own upkeep (heartbeats), which grows with
        // the number of stations, not with the traffic.
        if (cfg.idle_s > 0 && st.sent > 0)
            std::printf(", above idle %.1f us",
                        1e6 * std::max(0.0, cpu - idle_cpu_share * wall) / double(st.sent));
        std::printf("; RSS %.1f MB\n", double(rssKb(pid)) / 1024.0);
        if (rogue) {
            long max_rss_kb = 0;
            const std::vector<double> answers = heartbeats.stop(&max_rss_kb);
            const size_t unanswered = size_t(
                std::count_if(answers.begin(), answers.end(), [](double v) { return v >= 1e9; }));
            std::printf(
                "  rogue station %d: %llu overlapping transmissions (%.0f/s)\n"
                "  heartbeats during it: %zu, answered within 100 ms: %s; answer time median %.0f "
                "us, p99 %.0f us, max %.0f us, unanswered (200 ms) %zu\n"
                "  ether RSS before %.1f MB, largest during %.1f MB (%.2fx; goal < 2x: %s)\n"
                "  honest stations: %llu intact verdicts in this phase\n",
                rogue_node, static_cast<unsigned long long>(rogue_txs), cfg.rogue_hz,
                answers.size(),
                !answers.empty() && percentile(answers, 1.0) < 100000 ? "all" : "NOT all",
                percentile(answers, 0.5), percentile(answers, 0.99), percentile(answers, 1.0),
                unanswered, double(rss_before_kb) / 1024.0, double(max_rss_kb) / 1024.0,
                rss_before_kb > 0 ? double(max_rss_kb) / double(rss_before_kb) : 0.0,
                max_rss_kb < 2 * rss_before_kb ? "met" : "NOT met",
                static_cast<unsigned long long>(st.intact));
        }
        printHost();
        std::fflush(stdout);
    }
    load->leaveAll();
    load.reset();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    drain.join();
    fclose(out);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
