// Receive throughput of one node: frames from the fake radio through checkRecv, routing
// and the flood forwarding step into the outbound queue. Items per second are frames.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Mesh.h"
#include "NodeKit.h"
#include "TestIdentities.h"

namespace {

class RelayNode : public mesh::Mesh {
  public:
    explicit RelayNode(NodeKit &kit)
        : mesh::Mesh(kit.radio, kit.clock, kit.rng, kit.rtc, kit.mgr, kit.tables) {
        self_id = makeIdentityWithHash(0xA0, 11);
    }
    using mesh::Dispatcher::checkRecv;

  protected:
    bool allowPacketForward(const mesh::Packet *) override { return true; }
};

// Takes what the frame turned into off the outbound queue, so the pool never runs dry.
void drain(NodeKit &kit) {
    while (mesh::Packet *p = kit.mgr.getNextOutbound(0xFFFFFFFFu)) kit.mgr.free(p);
    while (kit.mgr.getOutboundTotal() > 0) kit.mgr.free(kit.mgr.removeOutboundByIdx(0));
}

void BM_RelayFloodFrame(benchmark::State &state) {
    ManualClock clock(1000);
    NodeKit kit(clock);
    RelayNode node(kit);
    node.begin();
    // A text for someone else, two hops so far, 64 payload bytes.
    uint8_t frame[1 + 1 + 2 + 64];
    frame[0] = uint8_t(mesh::PAYLOAD_TEXT << 2 | mesh::ROUTE_FLOOD);
    frame[1] = 2;
    frame[2] = 0x10;
    frame[3] = 0x11;
    for (int i = 4; i < int(sizeof(frame)); i++) frame[i] = uint8_t(i * 7);
    frame[4] = 0x33;
    uint32_t n = 0;
    for (auto _ : state) {
        n++;
        std::memcpy(&frame[8], &n, sizeof(n));  // a new packet every time
        kit.radio.pushFrame(frame, sizeof(frame));
        node.checkRecv();
        drain(kit);
    }
    if (kit.mgr.queuedCount() != int(n)) state.SkipWithError("frames were not forwarded");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelayFloodFrame);

void BM_RelayAdvert(benchmark::State &state) {
    ManualClock clock(1000);
    NodeKit kit(clock);
    RelayNode node(kit);
    node.begin();
    // More distinct adverts than the seen table holds, so every one is verified.
    constexpr int DISTINCT = 256;
    mesh::LocalIdentity sender = makeIdentity(99);
    std::vector<std::vector<uint8_t>> frames;
    const uint8_t app_data[12] = {0x92, 'r', 'e', 'p', 'e', 'a', 't', 'e', 'r', ' ', '1', 0};
    for (int i = 0; i < DISTINCT; i++) {
        kit.rtc.setCurrentTime(1700000000u + uint32_t(i));
        mesh::Packet *p = node.createAdvert(sender, app_data, sizeof(app_data));
        p->header = uint8_t(mesh::PAYLOAD_ADVERT << 2 | mesh::ROUTE_FLOOD);
        p->path_len = 1;
        p->path[0] = 0x10;
        std::vector<uint8_t> f(mesh::MAX_FRAME_BYTES + 1);
        f.resize(p->writeTo(f.data()));
        frames.push_back(f);
        node.releasePacket(p);
    }
    size_t i = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> &f = frames[i++ % DISTINCT];
        kit.radio.pushFrame(f.data(), int(f.size()));
        node.checkRecv();
        drain(kit);
    }
    if (kit.mgr.queuedCount() != int(state.iterations())) {
        state.SkipWithError("adverts were not verified and forwarded");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelayAdvert);

}  // namespace

// BENCHMARK_MAIN, except that an unknown option is a usage error (status 2) as everywhere else.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
