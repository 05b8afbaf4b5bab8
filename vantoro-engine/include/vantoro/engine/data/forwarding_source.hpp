#pragma once
// An item source that hands every call to another one, for sources that
// change one thing about an item (its offered name, a read that fails) and
// leave the rest alone.

#include <memory>
#include <string>

#include "vantoro/engine/data/item.hpp"

namespace vantoro::engine {

class ForwardingSource : public ItemSource {
  public:
    explicit ForwardingSource(ItemSource& inner) : inner_(inner) {}
    explicit ForwardingSource(std::unique_ptr<ItemSource> owned)
        : owned_(std::move(owned)), inner_(*owned_) {}

    std::optional<uint64_t> size() const override { return inner_.size(); }
    std::string name() const override { return inner_.name(); }
    bool synthetic() const override { return inner_.synthetic(); }
    Result<void> start(uint64_t block) override { return inner_.start(block); }
    void skip_ranges(const RangeList& ranges) override { inner_.skip_ranges(ranges); }
    Result<bool> read_at(uint64_t offset, std::span<uint8_t> out) override {
        return inner_.read_at(offset, out);
    }
    Result<std::unique_ptr<PositionedReader>> lane_reader() override {
        return inner_.lane_reader();
    }
    uint64_t produced_blocks() const override { return inner_.produced_blocks(); }
    Result<std::optional<std::string>> finish() override { return inner_.finish(); }
    std::optional<uint32_t> mode() const override { return inner_.mode(); }
    std::optional<int64_t> mtime() const override { return inner_.mtime(); }
    uint64_t index_len() const override { return inner_.index_len(); }
    bool is_tree() const override { return inner_.is_tree(); }

  private:
    std::unique_ptr<ItemSource> owned_;

  protected:
    ItemSource& inner_;
};

}  // namespace vantoro::engine
