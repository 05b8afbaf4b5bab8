#pragma once
// Plays a transfer session's calling order between an item source and an
// item sink in one process: N lane threads take chunks from the source,
// shuffle their blocks, send some twice, "lose" some and read them again from
// the file later, and write them through their own block writers; lane 0
// asks for checkpoints as it goes. Used by the tests and the benchmarks.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "vantoro/engine/data/item.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::engine::test_support {

struct LanePlay {
    size_t lanes = 4;
    uint64_t block = 1424;
    double duplicate = 0.01;  // share of blocks written twice
    double lose = 0.01;       // share of blocks left for a resend from the file
    size_t shuffle_window = 16;
    uint64_t seed = 1;
    // Lanes stop once this many chunks were taken in all (an interrupted
    // transfer); nothing means the whole item.
    std::optional<uint64_t> stop_after_chunks;
    // Blocks go as the UDP receiving lanes store them: copied once, from the
    // chunk straight into the room the lane's writer lends (a lane opens a
    // block there), a copy queued only where no room is lent, and no block
    // reported with mark_received (those lanes leave the record to the
    // writers). Otherwise every block is copied out of the chunk, queued as a
    // copy and reported, so the sink's record of arrivals is exercised too.
    bool as_udp_lanes = false;
};

struct PlayResult {
    std::vector<std::optional<Error>> lane_errors;
    RangeList written;  // every block the lanes wrote, merged
    uint64_t chunks = 0;

    bool ok() const {
        for (const auto& e : lane_errors)
            if (e) return false;
        return true;
    }
    std::string first_error() const {
        for (const auto& e : lane_errors)
            if (e) return e->to_string();
        return {};
    }
};

inline bool inside(const RangeList& have, uint64_t start, uint64_t end) {
    auto it = std::partition_point(have.begin(), have.end(),
                                   [&](const ByteRange& r) { return r.end <= start; });
    return it != have.end() && it->start <= start && end <= it->end;
}

inline RangeList merge_ranges(std::vector<ByteRange> v) {
    std::sort(v.begin(), v.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    RangeList out;
    for (const auto& r : v) {
        if (!out.empty() && r.start <= out.back().end) {
            out.back().end = std::max(out.back().end, r.end);
        } else {
            out.push_back(r);
        }
    }
    return out;
}

// Runs the lanes until the source is exhausted (or the chunk limit); the
// source must be started and the sink's have list given to it.
inline PlayResult play_lanes(ItemSource& source, ItemSink& sink, const LanePlay& play) {
    const uint64_t size = source.size().value_or(0);
    const RangeList have = sink.have();
    PlayResult result;
    result.lane_errors.resize(play.lanes);
    std::mutex mu;
    std::vector<ByteRange> written;
    std::atomic<uint64_t> taken{0};

    auto lane = [&](size_t index) {
        std::mt19937_64 rng(play.seed * 7919 + index);
        std::uniform_real_distribution<double> coin(0, 1);
        std::vector<ByteRange> mine;
        std::vector<uint8_t> buf(play.block);
        auto fail_lane = [&](Error e) { result.lane_errors[index] = std::move(e); };
        auto reader = source.lane_reader();
        if (!reader) return fail_lane(reader.error());
        auto writer = sink.lane_writer();
        // One entry per run of adjacent blocks: merging 750,000 single
        // blocks at the end would take longer than some transfers.
        auto record = [&](uint64_t off, uint64_t end) {
            if (!mine.empty() && mine.back().end == off) {
                mine.back().end = end;
            } else {
                mine.push_back({off, end});
            }
        };
        auto queue = [&](uint64_t off, std::span<const uint8_t> bytes) -> bool {
            auto w = writer->queue_block_write(off, bytes);
            if (!w) {
                fail_lane(w.error());
                return false;
            }
            if (!play.as_udp_lanes) sink.mark_received(off, off + bytes.size());
            record(off, off + bytes.size());
            return true;
        };
        auto send = [&](uint64_t off, uint64_t len) -> bool {
            return queue(off, std::span(buf.data(), len));
        };
        // A block of the chunk in hand, placed as the UDP lanes place it.
        auto place = [&](uint64_t off, uint64_t len) -> bool {
            auto bytes = (*reader)->chunk_bytes_at(off, len);
            if (!bytes) {
                auto r = (*reader)->read_chunk_at(off, std::span(buf.data(), len));
                if (!r) {
                    fail_lane(r.error());
                    return false;
                }
                return send(off, len);
            }
            std::span<uint8_t> room = writer->room_at(off, len);
            if (room.size() != len || len == 0) {
                if (!room.empty()) writer->drop_room();
                return queue(off, *bytes);
            }
            std::memcpy(room.data(), bytes->data(), len);
            writer->keep_room();
            record(off, off + len);
            return true;
        };
        auto resend = [&](uint64_t off) -> bool {
            const uint64_t len = std::min(play.block, size - off);
            auto r = (*reader)->read_file_at(off, std::span(buf.data(), len));
            if (!r) {
                fail_lane(r.error());
                return false;
            }
            return send(off, len);
        };
        std::vector<uint64_t> lost;
        auto wait = std::chrono::microseconds(200);
        for (;;) {
            if (play.stop_after_chunks && taken.load() >= *play.stop_after_chunks) break;
            auto n = (*reader)->next_chunk();
            if (!n) return fail_lane(n.error());
            if (n->kind == NextChunk::Kind::Exhausted) break;
            if (n->kind == NextChunk::Kind::NoneReady) {
                std::this_thread::sleep_for(wait);
                wait = std::min(wait * 2, std::chrono::microseconds(10000));
                continue;
            }
            wait = std::chrono::microseconds(200);
            taken.fetch_add(1);
            std::vector<uint64_t> blocks;
            for (uint64_t b = 0; b < n->chunk.block_count; ++b) {
                const uint64_t off = (n->chunk.first_block + b) * play.block;
                if (!inside(have, off, std::min(off + play.block, size))) blocks.push_back(off);
            }
            for (size_t w = 0; w < blocks.size(); w += play.shuffle_window) {
                auto end = blocks.begin() + std::min(blocks.size(), w + play.shuffle_window);
                std::shuffle(blocks.begin() + w, end, rng);
            }
            for (uint64_t off : blocks) {
                if (play.lose > 0 && coin(rng) < play.lose) {
                    lost.push_back(off);
                    continue;
                }
                const uint64_t len = std::min(play.block, size - off);
                const bool twice = play.duplicate > 0 && coin(rng) < play.duplicate;
                if (play.as_udp_lanes) {
                    if (!place(off, len) || (twice && !place(off, len))) return;
                    continue;
                }
                auto r = (*reader)->read_chunk_at(off, std::span(buf.data(), len));
                if (!r) return fail_lane(r.error());
                if (!send(off, len)) return;
                if (twice && !send(off, len)) return;
            }
            if (index == 0) sink.checkpoint(mono_now_ns());
            // Some losses are noticed at once, the rest later.
            while (lost.size() > 8) {
                if (!resend(lost.front())) return;
                lost.erase(lost.begin());
            }
        }
        for (uint64_t off : lost)
            if (!resend(off)) return;
        auto flushed = writer->flush_block_writes();
        if (!flushed) return fail_lane(flushed.error());
        writer.reset();
        std::lock_guard lk(mu);
        written.insert(written.end(), mine.begin(), mine.end());
    };

    // Named like the product's lanes, so profiles tell them from the caller.
    std::vector<JoinHandle<void>> threads;
    for (size_t i = 0; i < play.lanes; ++i) {
        auto t = spawn_named("vantoro-lane" + std::to_string(i), [&lane, i] { lane(i); });
        if (!t) {
            result.lane_errors[i] = std::move(t).error();
            continue;
        }
        threads.push_back(std::move(*t));
    }
    for (auto& t : threads) (void)t.join("lane thread failed");
    result.written = merge_ranges(std::move(written));
    result.chunks = taken.load();
    return result;
}

// begin_finish, then polls finish until it answers.
inline FinishResult finish_sink(ItemSink& sink, bool verify, bool fsync = false) {
    auto begun = sink.begin_finish(verify, fsync);
    if (!begun) return std::unexpected(std::move(begun).error());
    for (;;) {
        if (auto r = sink.finish()) return std::move(*r);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

}  // namespace vantoro::engine::test_support
