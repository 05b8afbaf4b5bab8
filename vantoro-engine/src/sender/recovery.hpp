#pragma once
// The recovery half of a sending lane, after RFC 9002's loss detection: every
// packet number sent sits in an in-flight ring; ACK ranges finish records and
// settle their blocks; RTT is estimated; packets are declared lost three
// numbers below the largest acknowledged or, on paths slower than 2 ms, after
// 9/8 of an RTT; probe timeouts fire when ACKs stop. The differences from the
// RFC: initial RTT 300 ms (variation 150 ms), a fixed 25 ms for the peer's ACK
// delay, the ACK delay subtracted only when the sample exceeds the minimum plus
// that delay, the backoff doubling at most 6 times, and a probe timeout queues
// one block again and lets two packets past the in-flight limit instead of
// sending probes of its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <vector>

#include "cc/tarnel.hpp"
#include "sender/send_shared.hpp"
#include "vantoro/proto/lane_packet.hpp"

namespace vantoro::engine {

inline constexpr uint64_t kNoBlock = ~uint64_t{0};
inline constexpr uint64_t kInitialRttNs = 300'000'000;
inline constexpr uint64_t kInitialRttVarNs = 150'000'000;

enum class InflightState : uint8_t { InFlight = 0, Finished = 1, Lost = 2, NotCounted = 3 };

struct InflightRecord {
    uint64_t block = kNoBlock;  // none: a control packet or a placeholder
    uint64_t sent_at = 0;
    uint32_t wire_bytes = 0;
    InflightState state = InflightState::InFlight;
};

// Records indexed by packet number from `base` on, with room for `capacity`
// records taken at once. The ring wraps within the part of that room it
// needs (doubled when full) and writes a slot only when a record arrives: a
// lane has far fewer packets in flight than 65,536, and every page of room
// first touched is a page fault, dear on virtual machines. Past the room it
// moves to room twice the size.
class InflightRing {
  public:
    explicit InflightRing(size_t capacity = 65'536);
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    size_t capacity() const { return room_; }
    uint64_t base() const { return base_; }
    uint64_t end() const { return base_ + count_; }  // the next packet number it takes
    InflightRecord& at(uint64_t pn) { return slots_.get()[(head_ + (pn - base_)) & mask_]; }
    InflightRecord& front() { return slots_.get()[head_]; }
    void push_back(const InflightRecord& r);
    void pop_front();
    void reset_base(uint64_t base) { base_ = base; }

  private:
    struct Release {
        void operator()(InflightRecord* p) const noexcept { ::operator delete(p); }
    };
    void grow();

    // Only the `count_` slots from `head_` on (wrapping at mask_) hold records.
    std::unique_ptr<InflightRecord, Release> slots_;
    size_t room_ = 0;  // slots taken
    size_t mask_ = 0;  // the slots in use wrap at mask_ + 1 <= room_
    size_t head_ = 0;
    size_t count_ = 0;
    uint64_t base_ = 0;
};

struct Recovery {
    InflightRing inflight;
    uint64_t inflight_bytes = 0;
    std::optional<uint64_t> largest_acked;
    uint64_t srtt = kInitialRttNs;
    uint64_t rttvar = kInitialRttVarNs;
    uint64_t min_rtt = ~uint64_t{0};
    uint64_t latest_rtt = 0;
    bool has_rtt_sample = false;
    std::optional<uint64_t> min_rtt_seen;
    double rtt_sum = 0;
    uint64_t rtt_samples = 0;
    uint64_t last_ack_at = 0;
    uint32_t pto_count = 0;
    uint32_t probes = 0;  // packets still allowed past the in-flight limit
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> retransmit_heap;
    std::vector<uint64_t> retransmit_bits;
    uint64_t lost = 0;
    uint64_t spurious = 0;
};

// Records a packet number just sent. Numbers skipped since the ring's end get
// finished placeholders; a number older than the ring's end is not recorded.
void inflight_fill_gap(Recovery& r, uint64_t pn, const InflightRecord& record);

struct AckApplied {
    uint64_t newly_acked = 0;
    uint64_t newly_lost = 0;
    // The send time of the largest packet when this ACK acknowledged it first.
    std::optional<uint64_t> sample_sent_at;
};

// Applies an ACK (ranges highest first) whose largest packet number was sent.
AckApplied apply_ack(Recovery& r, SendShared& shared, uint64_t now, uint64_t largest_pn,
                     uint32_t ack_delay_us, std::span<const proto::PnRange> ranges);

// Declares lost what the packet-number or time threshold says; the count.
uint32_t detect_lost_packets(Recovery& r, SendShared& shared, uint64_t now);

// The figures the probe-timeout deadline depends on.
PtoInputs pto_inputs(Recovery& r);

struct ProbeOutcome {
    bool fired = false;
    uint32_t lost = 0;  // declared by the loss detection that follows
};

// Once per pass: fires the probe timeout when its deadline passed, then runs
// the loss detection. Nothing while no bytes are in flight.
ProbeOutcome probe_timeout_check(Recovery& r, SendShared& shared, uint64_t now);

// Queues a block to be sent again, unless it is done or already queued.
void queue_retransmit(Recovery& r, const SendShared& shared, uint64_t block);

// The smallest queued block; the caller skips it when it is done meanwhile.
std::optional<uint64_t> next_resend(Recovery& r);

}  // namespace vantoro::engine
