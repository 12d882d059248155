// Cost of the radio path over the chip model: host time per operation and the SPI
// transactions each one takes (the counter "spi"), which is what a real bus would carry.
#include <benchmark/benchmark.h>

#include <vector>

#include "CustomSX1262Wrapper.h"
#include "FakeDriver.h"
#include "ModelBench.h"

namespace {

// Puts two chips on one bench, so that the peer can send what the radio under test receives.
// Members are built in declaration order: the chips need b, the radios need their chips, and the
// wrapper needs the driver and the board.
struct Node {
    bench::Bench b;
    bench::Chip &chip = b.add();
    bench::Chip &peer_chip = b.add();
    bench::Radio<CustomSX1262> radio{chip};
    bench::Radio<CustomSX1262> peer{peer_chip};
    FakeBoard board;
    CustomSX1262Wrapper mesh_radio{radio.driver, board};
    Node() {
        radio.driver.std_init();
        peer.driver.std_init();
        mesh_radio.begin();
        mesh_radio.setParams(869.618f, 62.5f, 8, 5);
        peer.driver.setPreambleLength(32);
    }
};

void BM_StdInit(benchmark::State &state) {
    bench::Bench b;
    bench::Chip &chip = b.add();
    bench::Radio<CustomSX1262> radio(chip);
    int before = 0;
    for (auto _ : state) {
        // Taken afresh on each pass, so the counter after the loop shows the transfers of the last
        // pass and not a sum or a mean.
        before = radio.hal.transfers;
        radio.driver.std_init();
    }
    state.counters["spi"] = radio.hal.transfers - before;
}
BENCHMARK(BM_StdInit);

void BM_RearmReceive(benchmark::State &state) {
    Node n;
    uint8_t buf[255];
    int before = 0;
    for (auto _ : state) {
        before = n.radio.hal.transfers;
        // The count covers both calls, idle() as well as the recvRaw() that follows it.
        n.mesh_radio.idle();
        n.mesh_radio.recvRaw(buf, sizeof(buf));
    }
    state.counters["spi"] = n.radio.hal.transfers - before;
}
BENCHMARK(BM_RearmReceive);

void BM_ActivityCheck(benchmark::State &state) {
    Node n;
    uint8_t buf[255];
    // Reception is started once, ahead of the loop, so that the loop measures nothing but the
    // query.
    n.mesh_radio.recvRaw(buf, sizeof(buf));
    int before = 0;
    for (auto _ : state) {
        before = n.radio.hal.transfers;
        benchmark::DoNotOptimize(n.mesh_radio.isReceivingPacket());
    }
    state.counters["spi"] = n.radio.hal.transfers - before;
}
BENCHMARK(BM_ActivityCheck);

void BM_SendFrame(benchmark::State &state) {
    Node n;
    std::vector<uint8_t> frame(size_t(state.range(0)), 0x33);
    int before = 0;
    for (auto _ : state) {
        before = n.radio.hal.transfers;
        // The timed part holds a whole send: start, stepping the model until DIO1 rises, then the
        // completion calls. Host time therefore includes the work of the model.
        n.mesh_radio.startSendRaw(frame.data(), int(frame.size()));
        while (!n.chip.model->dio1()) n.b.elapse(1000);
        n.radio.hal.poll();
        n.mesh_radio.isSendComplete();
        n.mesh_radio.onSendFinished();
    }
    state.counters["spi"] = n.radio.hal.transfers - before;
}
BENCHMARK(BM_SendFrame)->Arg(10)->Arg(255);

void BM_ReceiveFrame(benchmark::State &state) {
    Node n;
    std::vector<uint8_t> frame(size_t(state.range(0)), 0x44);
    uint8_t buf[255];
    n.mesh_radio.recvRaw(buf, sizeof(buf));
    int spi = 0;
    for (auto _ : state) {
        // The peer's send and the wait for DIO1 stay outside the timing and the SPI count. What
        // remains is the recvRaw() that fetches the frame.
        state.PauseTiming();
        n.peer.driver.startTransmit(frame.data(), frame.size());
        while (!n.chip.model->dio1()) n.b.elapse(1000);
        n.radio.hal.poll();
        int before = n.radio.hal.transfers;
        state.ResumeTiming();
        benchmark::DoNotOptimize(n.mesh_radio.recvRaw(buf, sizeof(buf)));
        spi = n.radio.hal.transfers - before;
        // The peer has to finish its own transmission before the next pass calls startTransmit()
        // again.
        state.PauseTiming();
        while (!n.peer_chip.model->dio1()) n.b.elapse(1000);
        n.peer.driver.finishTransmit();
        state.ResumeTiming();
    }
    state.counters["spi"] = spi;
}
BENCHMARK(BM_ReceiveFrame)->Arg(10)->Arg(255);

}  // namespace

// BENCHMARK_MAIN, except that an unknown option is a usage error (status 2) as everywhere else.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
