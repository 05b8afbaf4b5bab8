#pragma once
// The sending side of a tree: its packed stream served as one item, read
// ahead on four "vantoro-tread" threads and put in order (and hashed) by
// "vantoro-tmerge", exactly as a single file is.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vantoro/engine/data/item.hpp"
#include "vantoro/engine/data/read_ahead.hpp"
#include "vantoro/engine/tree/send_list.hpp"

namespace vantoro::engine {

// The stamp a tree's offer carries in place of a time: the first 8 bytes of
// the index's BLAKE3, little-endian, top bit cleared. A receiver resumes
// only an offer with the same index.
int64_t tree_index_stamp(std::span<const uint8_t> index);

class TreeSource final : public ItemSource {
  public:
    // `hash`: the packed stream's BLAKE3 comes back from finish.
    TreeSource(std::shared_ptr<const SendList> list, bool hash);

    std::optional<uint64_t> size() const override { return list_->packed_size(); }
    std::string name() const override { return list_->name; }
    Result<void> start(uint64_t block) override;
    void skip_ranges(const RangeList& ranges) override { ahead_.skip_ranges(ranges); }
    Result<bool> read_at(uint64_t offset, std::span<uint8_t> out) override {
        return ahead_.read_at(offset, out);
    }
    Result<std::unique_ptr<PositionedReader>> lane_reader() override {
        return ahead_.lane_reader();
    }
    Result<std::optional<std::string>> finish() override;
    std::optional<uint32_t> mode() const override { return TREE_TOP_FOLDER_MODE; }
    std::optional<int64_t> mtime() const override { return stamp_; }
    uint64_t index_len() const override { return list_->index.size(); }
    bool is_tree() const override { return true; }

  private:
    std::shared_ptr<const SendList> list_;
    bool hash_;
    int64_t stamp_;
    ReadAhead ahead_;
};

}  // namespace vantoro::engine
