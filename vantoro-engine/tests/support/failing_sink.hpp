/*
 * Wraps an item handler so that each sink it opens runs out of room after a set number of directly
 * written bytes. The handler opens the real sink first and then puts the failing one around it;
 * all calls but the direct write go straight through, so progress, checkpoints and finishing are
 * those of the real sink.
 */
#pragma once
// A sink that passes everything through, but whose lane 0 direct writes fail
// once `budget` bytes went in, as a full disk would: it leaves a part file
// behind for the resume tests. The handler opens such sinks.

#include <memory>
#include <span>

#include "vantoro/engine/data/item.hpp"

namespace vantoro::engine::test_support {

class FailingSink final : public ItemSink {
  public:
    FailingSink(std::unique_ptr<ItemSink> inner, uint64_t budget)
        : inner_(std::move(inner)), budget_(budget) {}
    Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
        // Checked before subtracting, so the unsigned budget cannot wrap. A write is refused
        // whole: with 10 bytes of budget, a write of 6 passes and leaves 4, then one of 5 fails,
        // reaches the inner sink with nothing and leaves the 4 in place.
        if (bytes.size() > budget_) return fail("no space left on the test disk");
        budget_ -= bytes.size();
        return inner_->write_at(offset, bytes);
    }
    // Hands out the inner sink's own writer, so what goes through it is not charged to the budget.
    std::unique_ptr<BlockWriter> lane_writer() override { return inner_->lane_writer(); }
    uint64_t written_bytes() const override { return inner_->written_bytes(); }
    SharedCounter written_bytes_counter() const override { return inner_->written_bytes_counter(); }
    RangeList have() const override { return inner_->have(); }
    void mark_received(uint64_t s, uint64_t e) override { inner_->mark_received(s, e); }
    uint64_t received_bytes() const override { return inner_->received_bytes(); }
    uint64_t received_prefix() const override { return inner_->received_prefix(); }
    void checkpoint(uint64_t now) override { inner_->checkpoint(now); }
    void stop_checkpoints() override { inner_->stop_checkpoints(); }
    std::optional<uint64_t> hashed_bytes() const override { return inner_->hashed_bytes(); }
    Result<void> begin_finish(bool v, bool f) override { return inner_->begin_finish(v, f); }
    std::optional<FinishResult> finish() override { return inner_->finish(); }
    Result<void> commit(std::optional<uint32_t> mode) override { return inner_->commit(mode); }
    std::string describe() const override { return inner_->describe(); }

  private:
    std::unique_ptr<ItemSink> inner_;
    uint64_t budget_;
};

class FailingHandler final : public ItemHandler {
  public:
    FailingHandler(ItemHandler& inner, uint64_t budget) : inner_(inner), budget_(budget) {}
    Result<std::unique_ptr<ItemSink>> open_sink_once(const ItemOffer& offer) override {
        auto sink = VT_TRY(inner_.open_sink_once(offer));
        // Every sink starts with the full budget; nothing is shared between sinks or carried over
        // to a reopened item.
        return std::unique_ptr<ItemSink>(std::make_unique<FailingSink>(std::move(sink), budget_));
    }
    Result<std::unique_ptr<ItemSink>> open_sink(const ItemOffer& offer) override {
        // Goes through the method above, not the inner handler's open_sink, so this way in gives a
        // failing sink as well.
        return open_sink_once(offer);
    }

  private:
    // Held by reference, so the inner handler must outlive this one.
    ItemHandler& inner_;
    uint64_t budget_;
};

}  // namespace vantoro::engine::test_support
