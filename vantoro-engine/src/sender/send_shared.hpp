#pragma once
// The records the lanes of one send session share or hand back: the shared
// record with its rate board, each lane's totals, and lane 0's extra context.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantoro/engine/bits/block_bitmap.hpp"
#include "vantoro/engine/conn/session_stop.hpp"
#include "vantoro/engine/data/byte_range.hpp"
#include "vantoro/engine/data/item.hpp"
#include "vantoro/engine/net/socket_address.hpp"
#include "vantoro/engine/progress/observer.hpp"
#include "vantoro/engine/report/session_report.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// One lane's entry on the rate board. Only its own lane writes it; readers take
// the fields one by one without a lock. Each has a cache line of its own, so a
// lane writing its entry on every pass does not take the line from its
// neighbour.
struct alignas(64) LaneRate {
    std::atomic<double> pacing_rate{0};
    std::atomic<double> btl_bw{0};
    std::atomic<uint64_t> inflight_bytes{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> resent{0};
    std::atomic<uint64_t> lost{0};
};

struct SendShared {
    explicit SendShared(size_t lanes) : lane_rates(lanes), lane_count(lanes) {}

    std::vector<LaneRate> lane_rates;
    size_t lane_count;
    uint64_t block_size = 0;
    uint64_t block_count = 0;
    uint64_t size = 0;
    BlockBitmap done_bits;  // acknowledged or not needed
    // The counts every lane adds to stay apart from what every lane reads on
    // each pass (the limit, the flags below).
    alignas(64) std::atomic<uint64_t> blocks_done{0};
    std::atomic<uint64_t> bytes_done{0};
    alignas(64) std::atomic<uint64_t> send_limit{0};
    std::atomic<uint64_t> bytes_handed_out{0};
    std::mutex error_lock;
    std::optional<Error> first_error;
    std::mutex address_lock;
    std::vector<SocketAddress> lane_addresses;
    std::atomic<bool> accepted{false};
    std::atomic<bool> end_reached{false};
    std::atomic<bool> stopped{false};

    // Bytes of a block: the block size, or the rest of the item for the last.
    uint64_t block_len(uint64_t block) const;
    // Sets the block's bit; only when it was clear, counts the block and its
    // bytes as done. Whether this call settled it.
    bool mark_block_done(uint64_t block);
    // The same, with the counts kept in `tally` until add_done: a lane settles
    // the blocks of a whole ACK with one addition to the shared counts.
    struct DoneTally {
        uint64_t blocks = 0;
        uint64_t bytes = 0;
    };
    bool mark_block_done(uint64_t block, DoneTally& tally);
    void add_done(const DoneTally& tally);
    // Stores the first error of the session and raises `stopped`.
    void record_error(const Error& error);
    // Raises send_limit to at least `limit` (it never shrinks this way).
    void raise_send_limit(uint64_t limit);
};

// What a lane yields when it ends.
struct LaneTotals {
    std::optional<uint64_t> min_rtt_seen;
    uint64_t sent = 0;
    uint64_t resent = 0;
    uint64_t lost = 0;
    uint64_t spurious = 0;
    uint64_t wire_bytes = 0;
    double rtt_sum = 0;
    uint64_t rtt_samples = 0;
    uint64_t behind_ns = 0;
    uint64_t blocked_ns = 0;
    uint64_t nobufs = 0;
    uint64_t cuts = 0;  // slope and delay cuts
    uint64_t loss_cuts = 0;
};

// The receiver's figures from its Done.
struct DoneStats {
    uint64_t rcvbuf_drops = 0;
    double cpu_s = 0;
    uint64_t stalls = 0;
    double stall_ms = 0;
};

// The source's digest as lane 0 knows it: not taken yet (the source is not
// finished), taken but none (the source computes none), or the digest text.
struct SourceHashPending {};
struct NoSourceHash {};
using SourceHash = std::variant<SourceHashPending, NoSourceHash, std::string>;

// The source's finish result in that form.
SourceHash source_hash_of(std::optional<std::string> digest);
// The digest text, when there is one.
const std::string* source_digest(const SourceHash& hash);

// Lane 0's extra context: the item's end exchange and its progress reports.
struct LeadLaneContext {
    ItemSource* source = nullptr;
    std::shared_ptr<ProgressObserver> progress = std::make_shared<ProgressObserver>();
    std::string name;
    uint64_t lanes = 1;
    RangeList skip_list;
    uint64_t resumed_bytes = 0;
    uint64_t accept_limit = 0;
    uint64_t until_block = ~uint64_t{0};
    bool checking = false;
    uint64_t checked_bytes = 0;
    DoneStats done_stats;
    std::optional<std::string> peer_hash;
    SourceHash source_hash;
    bool source_hash_pending() const {
        return std::holds_alternative<SourceHashPending>(source_hash);
    }
    Verified verified = Verified::NotCompared;
    bool finished = false;
    bool close_sent = false;
    bool lane0_done = false;
    std::optional<uint64_t> close_queued_at;
    uint64_t close_deadline = 0;
    // What lane 0's Close said: absent until one was queued.
    std::optional<bool> close_ok;
    std::optional<std::string> close_reason;
    SessionStop stop;
};

}  // namespace vantoro::engine
