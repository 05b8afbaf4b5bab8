#pragma once
// The content-defined cut rule. A rolling "gear" hash runs over the bytes of
// the current chunk; a chunk ends where the hash's top bits are all zero. The
// first quarter of the target is never hashed, cuts before the target are four
// times rarer than after it, and a chunk is cut at four times the target
// whatever the hash says. The cuts depend on the bytes alone, never on how
// they are handed in or on how many threads look at them.
//
// The hash doubles its value with every byte, so after 32 hashed bytes it
// depends on the last 32 bytes only. That lets the scan run in two steps: the
// places where a hash over the last 32 bytes meets a threshold are found on
// several threads at once, and one pass over those few places (hashing only
// the first 31 bytes of each chunk exactly) decides the cuts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantoro::engine::delta {

// The 256 gear values, one per byte value. They are part of the chunk-list
// format: both ends of a delta must cut with the same table.
extern const uint32_t GEAR[256];

class CutScanner {
  public:
    // `target` must be a valid target chunk size (see check_chunk_target).
    explicit CutScanner(uint32_t target);

    // Scans the next bytes of the file, carrying on from the previous call,
    // with up to `threads` threads. Appends to `cuts` the offset into `bytes`
    // just after each chunk that ends in them.
    void scan(std::span<const uint8_t> bytes, std::vector<size_t>& cuts, size_t threads = 1);

    // Length of the chunk begun but not yet cut.
    uint64_t pending() const { return len_; }

    uint32_t early_mask() const { return early_mask_; }
    uint32_t late_mask() const { return late_mask_; }

    // A place where the hash over the 32 bytes ending there meets the late
    // threshold; `early` when it meets the early one too.
    struct Candidate {
        size_t at;  // offset of the byte in the scanned bytes
        bool early;
    };

  private:
    // Fills `out` with the candidates of bytes[begin, end), in order.
    void find_candidates(std::span<const uint8_t> bytes, size_t begin, size_t end,
                         std::vector<Candidate>& out) const;

    uint32_t target_;
    uint32_t skip_;        // the first target/4 bytes of a chunk are not hashed
    uint32_t limit_;       // forced cut at 4 × target
    uint32_t early_mask_;  // used while the chunk is shorter than the target
    uint32_t late_mask_;   // used from the target on
    uint32_t h_ = 0;       // the chunk's hash while fewer than 32 bytes are hashed
    uint64_t len_ = 0;
    uint8_t tail_[31] = {};  // the last bytes scanned, for the hash across calls
    size_t tail_len_ = 0;
};

}  // namespace vantoro::engine::delta
