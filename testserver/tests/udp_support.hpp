/*
 * Lets a test break a transfer partway while a real sink does the work underneath. FailingHandler
 * has the handler it wraps open the sink, then returns it inside a FailingSink, which forwards
 * calls and refuses a write_at larger than the budget left. Each opened sink starts with the full
 * budget, so a second attempt through the same handler can fail again.
 */
#pragma once
// What the end-to-end tests against the test server share: the engine's
// scratch folders, files and b3sum under the names these tests use, and a
// sink that fails after a number of bytes (to leave a part file behind).

#include <memory>
#include <span>

#include "support/scratch.hpp"
#include "vantoro/engine/data/item.hpp"

namespace vantoro::testserver::testing {

using Scratch = engine::test_support::ScratchDir;
using engine::test_support::b3sum;

inline std::vector<uint8_t> test_bytes(size_t n, uint64_t seed) {
    return engine::test_support::random_bytes(n, seed);
}
inline void write_data(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    engine::test_support::write_file(p, bytes);
}
inline std::vector<uint8_t> read_data(const std::filesystem::path& p) {
    return engine::test_support::read_file(p);
}

// Passes everything through, but lane 0's direct writes fail once `budget`
// bytes went in, as a full disk would.
class FailingSink final : public engine::ItemSink {
  public:
    FailingSink(std::unique_ptr<engine::ItemSink> inner, uint64_t budget)
        : inner_(std::move(inner)), budget_(budget) {}
    Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
        // A write that does not fit is refused whole and leaves the budget as it was. With a
        // budget of 100, a write of 60 leaves 40, one of 50 fails, and one of 40 would still pass.
        // Comparing first also keeps the unsigned subtraction from wrapping.
        if (bytes.size() > budget_) return fail("no space left on the test disk");
        budget_ -= bytes.size();
        return inner_->write_at(offset, bytes);
    }
    // Hands out the inner sink's own writer, so bytes written through it are not charged to the
    // budget.
    std::unique_ptr<engine::BlockWriter> lane_writer() override { return inner_->lane_writer(); }
    uint64_t written_bytes() const override { return inner_->written_bytes(); }
    engine::SharedCounter written_bytes_counter() const override {
        return inner_->written_bytes_counter();
    }
    // Progress is answered by the inner sink, which never saw a refused write, so such bytes are
    // not reported as held.
    engine::RangeList have() const override { return inner_->have(); }
    void mark_received(uint64_t s, uint64_t e) override { inner_->mark_received(s, e); }
    uint64_t received_bytes() const override { return inner_->received_bytes(); }
    uint64_t received_prefix() const override { return inner_->received_prefix(); }
    void checkpoint(uint64_t now) override { inner_->checkpoint(now); }
    void stop_checkpoints() override { inner_->stop_checkpoints(); }
    std::optional<uint64_t> hashed_bytes() const override { return inner_->hashed_bytes(); }
    Result<void> begin_finish(bool v, bool f) override { return inner_->begin_finish(v, f); }
    std::optional<engine::FinishResult> finish() override { return inner_->finish(); }
    Result<void> commit(std::optional<uint32_t> mode) override { return inner_->commit(mode); }
    std::string describe() const override { return inner_->describe(); }

  private:
    std::unique_ptr<engine::ItemSink> inner_;
    uint64_t budget_;
};

class FailingHandler final : public engine::ItemHandler {
  public:
    // Keeps a reference only: the wrapped handler must outlive this one.
    FailingHandler(engine::ItemHandler& inner, uint64_t budget) : inner_(inner), budget_(budget) {}
    Result<std::unique_ptr<engine::ItemSink>> open_sink_once(
        const engine::ItemOffer& offer) override {
        // If the inner handler cannot open a sink, VT_TRY returns its error from here and nothing
        // is wrapped.
        auto sink = VT_TRY(inner_.open_sink_once(offer));
        return std::unique_ptr<engine::ItemSink>(
            std::make_unique<FailingSink>(std::move(sink), budget_));
    }
    Result<std::unique_ptr<engine::ItemSink>> open_sink(const engine::ItemOffer& offer) override {
        // Goes through open_sink_once so that this path gets a budgeted sink too; the inner
        // handler's own open_sink is not called.
        return open_sink_once(offer);
    }

  private:
    engine::ItemHandler& inner_;
    uint64_t budget_;
};

}  // namespace vantoro::testserver::testing
