// The per-datagram cost of the packet layer and the cost of hashing.
//
//   seal+open of one 1,472-byte datagram (16-byte header as associated data),
//   with fixed keys and through the lanes' epoch caches;
//   BLAKE3 of one MiB.

#include <benchmark/benchmark.h>
#include <blake3.h>

#include <vector>

#include "vantoro/proto/epoch_keys.hpp"
#include "vantoro/proto/keys.hpp"
#include "vantoro/proto/packet_header.hpp"
#include "vantoro/proto/random.hpp"
#include "vantoro/proto/seal.hpp"

using namespace vantoro::proto;

namespace {

constexpr size_t kDatagram = 1472;

SessionMaster random_master() {
    SessionMaster m;
    random_bytes(m);
    return m;
}

void BM_SealOpenDatagram(benchmark::State& state) {
    auto keys = lane_keys(random_master(), Direction::ClientToServer, 0);
    std::vector<uint8_t> buf(kDatagram);
    random_bytes(buf);
    uint64_t pn = 0;
    for (auto _ : state) {
        encode_header({.pn = pn, .conn_id = 1, .kind = 3, .flags = 1}, buf);
        seal_packet(keys, pn, buf, kHeaderLen);
        auto n = open_packet(keys, pn, buf, kHeaderLen);
        benchmark::DoNotOptimize(n);
        ++pn;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagram));
}
BENCHMARK(BM_SealOpenDatagram);

void BM_SealDatagram(benchmark::State& state) {
    auto keys = lane_keys(random_master(), Direction::ClientToServer, 0);
    std::vector<uint8_t> buf(kDatagram);
    random_bytes(buf);
    uint64_t pn = 0;
    for (auto _ : state) {
        seal_packet(keys, pn++, buf, kHeaderLen);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagram));
}
BENCHMARK(BM_SealDatagram);

// What a lane does: seal through its sending cache, open through the far
// end's cache (the two ends' caches share the master and direction).
void BM_SealOpenThroughEpochCaches(benchmark::State& state) {
    auto master = random_master();
    EpochKeyCache sender(master, Direction::ClientToServer);
    EpochKeyCache receiver(master, Direction::ClientToServer);
    std::vector<uint8_t> buf(kDatagram);
    random_bytes(buf);
    uint64_t pn = 0;
    for (auto _ : state) {
        encode_header({.pn = pn, .conn_id = 1, .kind = 3, .flags = 1}, buf);
        seal_with_epoch_key(sender, pn, buf);
        auto n = open_with_epoch_key(receiver, pn, buf);
        benchmark::DoNotOptimize(n);
        ++pn;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDatagram));
}
BENCHMARK(BM_SealOpenThroughEpochCaches);

void BM_Blake3PerMiB(benchmark::State& state) {
    std::vector<uint8_t> data(1 << 20);
    random_bytes(data);
    uint8_t out[BLAKE3_OUT_LEN];
    for (auto _ : state) {
        blake3_hasher h;
        blake3_hasher_init(&h);
        blake3_hasher_update(&h, data.data(), data.size());
        blake3_hasher_finalize(&h, out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Blake3PerMiB);

}  // namespace

BENCHMARK_MAIN();
