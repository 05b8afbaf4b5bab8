#pragma once
// The bookkeeping of a stream receive: which blocks the sink already holds
// (the Accept's have list), and whether what the sender announced and sent
// adds up to the whole item once everything has ended.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vantoro/engine/data/byte_range.hpp"
#include "vantoro/engine/data/write_path.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// The unit of the have list on streams: the stream sender's data chunk.
inline constexpr uint64_t kStreamHaveBlock = 1'048'064;
// The have list names at most this many ranges, the longest ones.
inline constexpr size_t kStreamHaveRanges = 40;

struct PresentBlocks {
    // Inclusive block pairs, ascending.
    std::vector<std::pair<uint64_t, uint64_t>> have;
    // Bytes inside those blocks (the item's short last block counted short).
    uint64_t bytes = 0;
};

// The whole blocks of the held byte ranges of an item of `size` bytes: the
// 40 longest ranges when there are more, each rounded inwards to blocks; the
// end of the item counts as a block boundary.
PresentBlocks stream_present_blocks(RangeList held, uint64_t size);

// What a stream receive has seen so far. With a known size, the held blocks
// and every data frame are entered into a coverage set, so that the final
// check asks whether [0, size) is covered rather than whether byte counts
// agree: a frame sent twice cannot make up for one never sent.
class ReceiveTotals {
  public:
    ReceiveTotals(std::optional<uint64_t> size, const PresentBlocks& present);

    // Enters a data frame; "data past the end of the file" when it ends
    // beyond the known size.
    Result<void> add_data(uint64_t offset, uint64_t length);
    void add_end(uint64_t value);
    void set_eof(uint64_t bytes);

    // Every stream has ended and the sender's Eof is in.
    bool all_in(uint64_t streams) const { return eof_seen_ && ends_ >= streams; }
    // The Eof, the data frames and the end frames agree, and with a known
    // size the item is covered: "expected {eof bytes} bytes, got {received}".
    Result<void> check() const;

    uint64_t received() const { return received_; }

  private:
    std::optional<uint64_t> size_;
    ReceivedSet covered_;
    uint64_t received_ = 0;
    uint64_t ends_ = 0;
    uint64_t ends_sum_ = 0;
    bool eof_seen_ = false;
    uint64_t eof_bytes_ = 0;
};

}  // namespace vantoro::engine
