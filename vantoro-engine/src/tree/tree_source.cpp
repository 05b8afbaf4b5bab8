/*
 * Reads a list of files as one packed byte stream through a read-ahead stage, whose readers share
 * the list but not their open files, and hands back the stream's digest as hex when there is one.
 */
#include "vantoro/engine/tree/tree_source.hpp"

#include "blake3.h"
#include "vantoro/engine/tree/packed.hpp"
#include "vantoro/util/byte_order.hpp"
#include "vantoro/util/encoding.hpp"

namespace vantoro::engine {

namespace {

const ReadAheadNames kTreeNames{
    "vantoro-tread",
    "vantoro-tmerge",
    "tree source not started",
    "tree stream ended early",
    "read failed at packed byte ",
    "",
    "tree reader thread failed",
};

// Each thread keeps its own open file of the list.
class PackedReader final : public ChunkReader {
  public:
    explicit PackedReader(std::shared_ptr<const SendList> list) : list_(std::move(list)) {}
    Result<void> read_exact_at(uint64_t offset, std::span<uint8_t> out) override {
        return read_packed_at(*list_, slot_, out, offset);
    }

  private:
    std::shared_ptr<const SendList> list_;
    // Reads change this slot without a lock, so two threads must not share one reader.
    FileSlot slot_;
};

}  // namespace

int64_t tree_index_stamp(std::span<const uint8_t> index) {
    uint8_t digest[32];
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, index.data(), index.size());
    blake3_hasher_finalize(&h, digest, sizeof digest);
    // Clearing the top bit keeps the stamp from going negative: eight digest bytes of 0xff give
    // INT64_MAX, not -1.
    return static_cast<int64_t>(get_le(digest, 8) & 0x7fffffffffffffffull);
}

// Members initialise in declaration order, so list_ must stay declared before stamp_ and ahead_,
// which use it after the parameter was moved from.
TreeSource::TreeSource(std::shared_ptr<const SendList> list, bool hash)
    : list_(std::move(list)),
      hash_(hash),
      stamp_(tree_index_stamp(list_->index)),
      ahead_(
          kTreeNames, list_->packed_size(),
          [l = list_] { return std::make_unique<PackedReader>(l); }, hash) {}

Result<void> TreeSource::start(uint64_t block) {
    // With the hash on every chunk is read, covered or not.
    return ahead_.start(block, hash_);
}

Result<std::optional<std::string>> TreeSource::finish() {
    auto digest = VT_TRY(ahead_.finish());
    // No digest is an empty success; errors from ahead_ have already returned.
    if (!digest) return std::optional<std::string>();
    return std::optional<std::string>(hex_encode(*digest));
}

}  // namespace vantoro::engine
