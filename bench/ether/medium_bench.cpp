// The medium's cost per transmission (start, decision and full record) against the number of
// stations attached and the number in range of each sender: it should follow the second and
// not the first. Also the cost of setting up a topology and of finding a sender's receivers.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "kivra/air/TimeOnAir.h"
#include "quorrel/LinkModel.h"
#include "quorrel/LoraInterference.h"
#include "quorrel/LoraMedium.h"
#include "quorrel/LoraPhy.h"
#include "quorrel/TopologyLinks.h"

namespace {

using namespace quorrel;

// Every node reaches the next `in_range` nodes around a ring, well above the floor.
class RingLinks final : public LinkModel {
  public:
    RingLinks(int nodes, int in_range) : _nodes(nodes), _in_range(in_range) {}
    double txPowerDbm(int, double requested_dbm) const override { return requested_dbm; }
    void reach(int tx, double, uint32_t, double bw_hz, std::vector<Reach> &out) const override {
        const double noise = kivra::noiseFloorDbm(bw_hz, 6.0);
        for (int k = 1; k <= _in_range; ++k)
            out.push_back(Reach{(tx + k) % _nodes, -100.0 - (k % 7), noise});
    }
    double noiseFloorDbm(int, double bw_hz) const override {
        return kivra::noiseFloorDbm(bw_hz, 6.0);
    }

  private:
    int _nodes, _in_range;
};

struct NullSink final : MediumSink {
    uint64_t decided = 0;
    void frameArrives(const Transmission &, const Arrival &) override {}
    void frameSpoiled(int, uint64_t, kivra::Spoil, std::optional<uint64_t>) override {}
    void frameVerdicts(const Transmission &, const std::vector<Reception> &) override {}
    void frameDecided(const Decision &) override { ++decided; }
};

kivra::AirConfig profile() {
    kivra::AirConfig c;
    c.freq_hz = 869618000;
    c.bw_code = 0x03;
    c.sf = 8;
    c.sync_word = 0x1424;
    c.preamble_symbols = 16;
    return c;
}

void BM_Transmission(benchmark::State &state) {
    const int nodes = int(state.range(0)), in_range = int(state.range(1));
    LoraMedium medium(std::make_unique<RingLinks>(nodes, in_range),
                      std::make_unique<LoraInterference>(LoraInterference::Options{}),
                      LoraMedium::Options{});
    NullSink sink;
    const kivra::AirConfig cfg = profile();
    for (int n = 0; n < nodes; ++n) {
        medium.stationJoined(n, 0);
        medium.radioChanged(n, RadioState{kivra::AirMode::kRx, cfg, 22}, 0);
    }
    const kivra::LoraFrameParams fp{8, 0x03, 1, false, 16, false, true};
    const uint64_t airtime = kivra::loraTimeOnAirUs(fp, 40);
    std::mt19937 rng(1);
    uint64_t now = 1000000, id = 0;
    // Random senders, as often as keeps two frames on air at every receiver on average (a busy
    // channel) whatever the counts: a receiver hears in_range / stations of all frames.
    const uint64_t spacing_us =
        std::max<uint64_t>(1, airtime * uint64_t(in_range) / (2 * uint64_t(nodes)));
    for (auto _ : state) {
        Transmission t;
        t.id = ++id;
        t.node = int(rng() % uint32_t(nodes));
        t.seq = uint32_t(id);
        t.cfg = cfg;
        t.tx_power_dbm = 22;
        t.start_us = now;
        t.lock_us = now + kivra::loraPreambleUs(fp);
        t.header_end_us = now + kivra::loraHeaderEndUs(fp);
        t.end_us = now + airtime;
        t.payload.assign(40, 0x5A);
        medium.transmissionStarted(t, now + 50, sink);
        now += spacing_us;
        medium.advance(now, sink);
        medium.catchUp(sink);
    }
    state.counters["in_range"] = in_range;
    state.counters["per_receiver_ns"] =
        benchmark::Counter(double(state.iterations()) * in_range,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Transmission)
    ->ArgNames({"stations", "in_range"})
    ->Args({100, 30})
    ->Args({1000, 30})
    ->Args({10000, 30})
    ->Args({1000, 10})
    ->Args({1000, 100})
    ->Args({1000, 300})
    ->Args({1000, 999})
    ->Args({10000, 300})
    ->Unit(benchmark::kMicrosecond);

Topology grid(int nodes, double spacing_m) {
    Topology t;
    const int cols = int(std::ceil(std::sqrt(double(nodes))));
    for (int i = 0; i < nodes; ++i) {
        NodeSpec n;
        n.id = i;
        n.x_m = (i % cols) * spacing_m;
        n.y_m = double(i / cols) * spacing_m;
        t.nodes.push_back(n);
    }
    return t;
}

// Setting up a world: positions into the grid (links are worked out per frame).
void BM_WorldBuild(benchmark::State &state) {
    const Topology t = grid(int(state.range(0)), 400);
    for (auto _ : state) {
        TopologyLinks table(t, 1);
        benchmark::DoNotOptimize(&table);
    }
}
BENCHMARK(BM_WorldBuild)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Reach(benchmark::State &state) {
    const Topology t = grid(int(state.range(0)), 400);
    const TopologyLinks table(t, 1);
    std::vector<Reach> out;
    int node = 0;
    for (auto _ : state) {
        out.clear();
        table.reach(node, 22, 869618000, 62500, out);
        node = (node + 7) % int(t.nodes.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["reached"] = double(out.size());
}
BENCHMARK(BM_Reach)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

// BENCHMARK_MAIN, except that an unknown option is a usage error (status 2) as everywhere else.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
