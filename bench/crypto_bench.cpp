// The per-datagram cost of the packet layer and the cost of hashing.
//
//   seal+open of one 1,472-byte datagram (16-byte header as associated data),
//   with fixed keys and through the lanes' epoch caches;
//   BLAKE3 of one MiB: the library's hasher, one aligned subtree of our tree
//   hasher (arg 0) and the subtrees inside a reader's chunk at an offset that
//   is no power of two (arg 1);
//   the blocks of 256 MiB sealed into a burst and opened into write buffers,
//   copied first and sealed or opened in place (arg 0) or sealed from and
//   opened into the buffers the bytes live in (arg 1).

#include <benchmark/benchmark.h>
#include <blake3.h>

#include <cstring>
#include <vector>

#include "vantoro/engine/treehash/treehash.hpp"
#include "vantoro/proto/epoch_keys.hpp"
#include "vantoro/proto/keys.hpp"
#include "vantoro/proto/packet_header.hpp"
#include "vantoro/proto/random.hpp"
#include "vantoro/proto/seal.hpp"
#include "vantoro/util/blake3_tree.h"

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

constexpr size_t kBlock = kDatagram - kHeaderLen - 16 - kTagLen;  // data fields and tag
constexpr size_t kStreamBytes = size_t{256} << 20;                // past every cache
constexpr size_t kBurst = 16;

// A sending lane's work per block: the block lies in a chunk the reader
// filled; it goes into the next slot of a burst with its header and fields.
void BM_SealBlocksFromChunks(benchmark::State& state) {
    const bool from_chunk = state.range(0) == 1;
    auto keys = lane_keys(random_master(), Direction::ClientToServer, 0);
    std::vector<uint8_t> chunks(kStreamBytes, 0x5A);
    std::vector<uint8_t> burst(kBurst * kDatagram);
    size_t at = 0;
    uint64_t pn = 0;
    for (auto _ : state) {
        uint8_t* slot = burst.data() + (pn % kBurst) * kDatagram;
        encode_header({.pn = pn, .conn_id = 1, .kind = 3, .flags = 1}, std::span(slot, kHeaderLen));
        std::memset(slot + kHeaderLen, 0, 16);
        std::span<const uint8_t> block(chunks.data() + at, kBlock);
        if (from_chunk) {
            seal_packet_from(keys, pn, std::span(slot, kDatagram), kHeaderLen, block);
        } else {
            std::memcpy(slot + kHeaderLen + 16, block.data(), kBlock);
            seal_packet(keys, pn, std::span(slot, kDatagram), kHeaderLen);
        }
        benchmark::ClobberMemory();
        ++pn;
        at = at + 2 * kBlock > chunks.size() ? 0 : at + kBlock;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_SealBlocksFromChunks)->Arg(0)->Arg(1);

// A receiving lane's work per block: a datagram that just arrived is opened
// and its block lands at the end of the write buffer it continues.
void BM_OpenBlocksIntoWriteBuffers(benchmark::State& state) {
    const bool into_buffer = state.range(0) == 1;
    auto keys = lane_keys(random_master(), Direction::ClientToServer, 0);
    std::vector<std::vector<uint8_t>> sealed(kBurst, std::vector<uint8_t>(kDatagram, 0x33));
    for (size_t i = 0; i < kBurst; ++i) {
        encode_header({.pn = i, .conn_id = 1, .kind = 3, .flags = 1}, sealed[i]);
        seal_packet(keys, i, sealed[i], kHeaderLen);
    }
    std::vector<uint8_t> arrived(kDatagram);
    std::vector<uint8_t> buffers(kStreamBytes, 0);
    size_t at = 0;
    uint64_t i = 0;
    for (auto _ : state) {
        const auto& d = sealed[i % kBurst];
        std::memcpy(arrived.data(), d.data(), kDatagram);  // the receive put it here
        uint8_t* dest = buffers.data() + at;
        if (into_buffer) {
            auto place = [&](std::span<const uint8_t>) { return std::span<uint8_t>(dest, kBlock); };
            const PlaceRest placer(place);
            auto n = open_packet_placed(keys, i % kBurst, arrived, kHeaderLen, 16, &placer);
            benchmark::DoNotOptimize(n);
        } else {
            auto n = open_packet(keys, i % kBurst, arrived, kHeaderLen);
            std::memcpy(dest, arrived.data() + kHeaderLen + 16, kBlock);
            benchmark::DoNotOptimize(n);
        }
        benchmark::ClobberMemory();
        ++i;
        at = at + 2 * kBlock > buffers.size() ? 0 : at + kBlock;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_OpenBlocksIntoWriteBuffers)->Arg(0)->Arg(1);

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

void BM_Blake3Subtree(benchmark::State& state) {
    // A reader's chunk: 736 blocks of 1,424 bytes, the eighth in the file.
    constexpr uint64_t kReaderChunk = 736 * 1424;
    const bool reader = state.range(0) == 1;
    const uint64_t len = reader ? kReaderChunk : (1u << 20);
    const uint64_t offset = reader ? 7 * kReaderChunk : (1u << 20);
    const uint64_t size = 64 * kReaderChunk;
    std::vector<uint8_t> data(len);
    random_bytes(data);
    uint8_t out[VT_B3_OUT_LEN];
    for (auto _ : state) {
        if (reader) {
            auto cvs = vantoro::engine::treehash::hash_range_cvs(offset, data, true, size);
            benchmark::DoNotOptimize(cvs.data());
        } else {
            vt_b3_subtree_cv(data.data(), data.size(), offset / VT_B3_CHUNK_LEN, out);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Blake3Subtree)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
