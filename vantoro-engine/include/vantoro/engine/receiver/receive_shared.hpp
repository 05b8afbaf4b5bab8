#pragma once
// The records the receiving lanes of one session work on: the state every lane
// shares, lane 0's extra context with the item's control, the record of local
// fills, each lane's own record, its one-time setup and its totals.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/engine/bits/block_bitmap.hpp"
#include "vantoro/engine/conn/lane_conn.hpp"
#include "vantoro/engine/conn/session_stop.hpp"
#include "vantoro/engine/data/byte_range.hpp"
#include "vantoro/engine/data/item.hpp"
#include "vantoro/engine/net/socket_address.hpp"
#include "vantoro/engine/progress/observer.hpp"
#include "vantoro/proto/lane_packet.hpp"
#include "vantoro/util/channel.hpp"
#include "vantoro/util/error.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::engine {

inline constexpr uint64_t kUnknown = ~uint64_t{0};
inline constexpr uint64_t kReceiveWindow = 268'435'456;

// Shared by every receiving lane of a session through a counted reference.
struct ReceiveShared {
    uint64_t block_size = 0;  // the smallest lane datagram size less 48
    uint64_t window = kReceiveWindow;
    std::atomic<uint64_t> block_count{kUnknown};
    std::atomic<uint64_t> item_size{kUnknown};
    BlockBitmap done_bits;  // received blocks
    std::atomic<uint64_t> blocks_done{0};
    std::atomic<uint64_t> bytes_done{0};
    std::mutex error_lock;
    std::optional<Error> first_error;
    // The caller's live receive-rate limit in bytes/s (0 = none).
    std::shared_ptr<std::atomic<uint64_t>> shared_limit;
    uint64_t min_credit = 0;
    std::mutex credit_lock;
    // The credit line under a rate limit: counted, as the sender counts what
    // it hands out, in bytes of this session, from `written_base` and
    // `received_base`, the written and received counts when the item was
    // accepted (bytes held from an earlier run are never sent again).
    uint64_t credit_last = 0;
    uint64_t credit_at = 0;  // never goes back
    uint64_t written_base = 0;
    uint64_t received_base = 0;
    std::mutex address_lock;
    std::vector<SocketAddress> lane_addresses;
    std::atomic<bool> item_open{false};
    // The open item's sink's send ceiling (ItemSink::send_ceiling), kept
    // current by lane 0; no limit granted goes above it.
    std::atomic<uint64_t> limit_ceiling{kUnknown};
    std::atomic<bool> stopped{false};

    // Stores the first error of the session and raises `stopped`.
    void record_error(const Error& error);
};

// The shared record with its values at the start of a session of `lanes`
// lanes whose smallest datagram size is `datagram_size`.
std::shared_ptr<ReceiveShared> new_receive_shared(uint64_t datagram_size, uint64_t lanes,
                                                  std::shared_ptr<std::atomic<uint64_t>> limit);

// Whether the lanes take the item in until mode, which lets others fill beside them.
enum class UntilMode : uint8_t { NotYetKnown, On, Off };

// Byte ranges filled locally (from a copy already on this computer) while the
// lanes receive, shared with whatever produces them. The same record serves a
// download that runs beside other routes.
struct LocalFill {
    std::mutex lock;
    RangeList filled;  // since the last look
    uint64_t position = kUnknown;
    uint64_t counter = 0;                     // written by lane 0
    UntilMode mode = UntilMode::NotYetKnown;  // written by lane 0
};
using RouteShare = LocalFill;

// Handed once from lane 0 to every other lane when the sink opens.
struct LaneSetup {
    std::unique_ptr<BlockWriter> writer;
    SharedCounter sink_state;  // the sink's written-bytes count
};

struct ReceiveLaneTotals {
    uint64_t packets = 0;
    uint64_t dup_packets = 0;
    uint64_t dup_blocks = 0;
    uint64_t bad_packets = 0;
    uint64_t acks_sent = 0;
    uint64_t stalls = 0;
    double stall_ms = 0;
};

struct ReceiveLaneEnd {
    ReceiveLaneTotals totals;
    std::optional<Error> error;
};

enum class ItemPhase : uint8_t {
    Idle = 0,
    Receiving = 1,
    CheckingFile = 2,
    AwaitingConfirm = 3,
    Closing = 4,
    Lingering = 5,
};

// Lane 0's context: the item from its Offer to its end.
struct ReceiveLeadContext {
    ItemHandler* handler = nullptr;
    std::unique_ptr<ItemSink> sink;
    std::string item_name;
    std::string description;
    uint64_t start_bytes = 0;
    ItemPhase item_phase = ItemPhase::Idle;
    uint64_t item_started_at = 0;
    uint64_t phase_at = 0;
    uint64_t phase_deadline = 0;
    std::optional<uint32_t> offer_mode;
    bool tree = false;
    bool until_mode = false;
    uint64_t last_until = kUnknown;
    uint64_t sender_bytes = 0;
    std::optional<std::string> sender_hash;
    // Nothing yet (outer empty), or the check's optional BLAKE3 text.
    std::optional<std::optional<std::string>> check_result;
    uint64_t check_done_at = 0;
    std::optional<std::string> local_hash;
    double check_seconds = 0;
    uint64_t rcvbuf_drops = 0;
    double cpu_seconds = 0;
    uint64_t rcvbuf_base = 0;
    bool close_ok = false;
    bool verified = false;
    bool mismatch = false;
    bool committed = false;
    std::optional<bool> close_received;  // the sender's Close: its "ok", absent when none came
    std::optional<uint64_t> idle_since;
    uint64_t last_checking_at = 0;
    bool start_verify = false;
    bool start_fsync = false;
    SessionStop stop;
    std::vector<Sender<LaneSetup>> setup_senders;
    std::vector<JoinHandle<ReceiveLaneEnd>> lane_threads;
    std::vector<ReceiveLaneTotals> lane_totals;
    RangeList filled;  // locally filled ranges, sorted and joined
    std::shared_ptr<LocalFill> local_fill;
    std::shared_ptr<ProgressObserver> progress = std::make_shared<ProgressObserver>();
    bool progress_started = false;  // the item was reported to `progress`
    uint64_t done_bytes = 0;        // bytes the Done reported
};

// One receiving lane, owned by its thread (lane 0's by the session).
struct ReceiveLane {
    LaneConn conn;
    std::optional<Receiver<LaneSetup>> setup_rx;
    std::deque<uint64_t> recent_acks;
    std::unique_ptr<BlockWriter> writer;
    std::deque<proto::PnRange> ranges;  // ascending, disjoint, never adjacent
    uint64_t floor_pn = 0;
    std::vector<proto::PnRange> ack_scratch;
    std::vector<uint8_t> ack_buf;
    std::optional<uint32_t> one_way_min;
    std::shared_ptr<ReceiveShared> shared;
    uint64_t lane_index = 0;
    SharedCounter sink_state;
    uint64_t bytes_received = 0;
    uint64_t largest_at = 0;
    uint64_t blocks_written = 0;
    uint64_t bytes_written = 0;
    uint64_t written_mark = 0;
    uint64_t last_ack_at = 0;
    uint64_t last_limit = 0;
    // Blocks stored since the writer's buffers were last handed on, and when
    // the last of them came.
    bool holding = false;
    uint64_t stored_at = 0;
    std::optional<Error> lane_error;
    uint64_t packets = 0;
    uint64_t dup_packets = 0;
    uint64_t dup_blocks = 0;
    uint64_t acks_sent = 0;
    uint64_t stalls = 0;
    double stall_ms = 0;
    uint32_t since_ack = 0;
    uint32_t data_since_ack = 0;
};

ReceiveLane init_receive_lane(uint64_t index, std::shared_ptr<ReceiveShared> shared, LaneConn conn,
                              std::optional<Receiver<LaneSetup>> setup_rx, uint64_t now);

ReceiveLaneTotals receive_lane_totals(const ReceiveLane& lane);

}  // namespace vantoro::engine
