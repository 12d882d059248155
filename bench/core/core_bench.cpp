// Figures for the mesh core's data layer: packet handling and the crypto it relies on.
#include <benchmark/benchmark.h>

#include <cstring>

#include "FakeRng.h"
#include "Identity.h"
#include "Packet.h"
#include "Utils.h"

namespace {

void BM_PacketParseSerialiseHash(benchmark::State &state) {
    uint8_t frame[120];
    frame[0] = uint8_t(mesh::PAYLOAD_TEXT << 2 | mesh::ROUTE_FLOOD);
    frame[1] = 4;  // four one-byte hops
    for (int i = 2; i < int(sizeof(frame)); i++) frame[i] = uint8_t(i * 31);
    mesh::Packet p;
    uint8_t out[256], hash[mesh::PACKET_HASH_BYTES];
    for (auto _ : state) {
        bool ok = p.readFrom(frame, sizeof(frame));
        uint8_t n = p.writeTo(out);
        p.calculatePacketHash(hash);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(hash);
    }
}
BENCHMARK(BM_PacketParseSerialiseHash);

void BM_Seal100(benchmark::State &state) {
    uint8_t secret[32], plain[100], sealed[128];
    std::memset(secret, 3, sizeof(secret));
    std::memset(plain, 5, sizeof(plain));
    for (auto _ : state) {
        benchmark::DoNotOptimize(mesh::Utils::encryptThenMAC(secret, sealed, plain, 100));
    }
}
BENCHMARK(BM_Seal100);

void BM_Open100(benchmark::State &state) {
    uint8_t secret[32], plain[100], sealed[128], opened[128];
    std::memset(secret, 3, sizeof(secret));
    std::memset(plain, 5, sizeof(plain));
    int n = mesh::Utils::encryptThenMAC(secret, sealed, plain, 100);
    for (auto _ : state) {
        benchmark::DoNotOptimize(mesh::Utils::MACThenDecrypt(secret, opened, sealed, n));
    }
}
BENCHMARK(BM_Open100);

void BM_Sign(benchmark::State &state) {
    FakeRng rng = FakeRng::counting(7);
    mesh::LocalIdentity id(&rng);
    uint8_t msg[100], sig[64];
    std::memset(msg, 9, sizeof(msg));
    for (auto _ : state) {
        id.sign(sig, msg, sizeof(msg));
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(BM_Sign);

void BM_Verify(benchmark::State &state) {
    FakeRng rng = FakeRng::counting(7);
    mesh::LocalIdentity id(&rng);
    uint8_t msg[100], sig[64];
    std::memset(msg, 9, sizeof(msg));
    id.sign(sig, msg, sizeof(msg));
    for (auto _ : state) benchmark::DoNotOptimize(id.verify(sig, msg, sizeof(msg)));
}
BENCHMARK(BM_Verify);

void BM_SharedSecret(benchmark::State &state) {
    FakeRng rng = FakeRng::counting(7);
    mesh::LocalIdentity a(&rng), b(&rng);
    uint8_t secret[32];
    for (auto _ : state) {
        a.calcSharedSecret(secret, b);
        benchmark::DoNotOptimize(secret);
    }
}
BENCHMARK(BM_SharedSecret);

}  // namespace

// BENCHMARK_MAIN, except that an unknown option is a usage error (status 2) as everywhere else.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
