/*
 * Makes a served item fail once its reads pass a set number of bytes, so that a session breaks off
 * midway. The source and the lane readers it hands out are both wrapped, since lanes read through
 * their own reader and would otherwise miss the limit. The shared SessionFault is used up by the
 * first session that takes it.
 */
#include "vantoro/testserver/session_fault.hpp"

#include <chrono>
#include <string>
#include <thread>

#include "vantoro/engine/engine.hpp"

namespace vantoro::testserver {

namespace {

// A read past the limit fails, a moment late: the lanes and streams take
// their pieces in order, so by then everything below the limit was sent and
// can land before the session ends.
Result<void> check(uint64_t offset, size_t length, uint64_t limit) {
    // A read that crosses the limit fails as a whole. With a limit of 100, 40 bytes at offset 60
    // pass, but 41 bytes there fail.
    if (offset + length <= limit) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return fail("the test server ends this session after " + std::to_string(limit) + " bytes");
}

class FaultyReader final : public engine::PositionedReader {
  public:
    FaultyReader(std::unique_ptr<engine::PositionedReader> inner, uint64_t limit)
        : inner_(std::move(inner)), limit_(limit) {}
    // Handing out chunks is not limited; the failure comes when the chunk's bytes are read.
    Result<engine::NextChunk> next_chunk() override { return inner_->next_chunk(); }
    Result<void> read_chunk_at(uint64_t offset, std::span<uint8_t> out) override {
        VT_TRY(check(offset, out.size(), limit_));
        return inner_->read_chunk_at(offset, out);
    }
    Result<void> read_file_at(uint64_t offset, std::span<uint8_t> out) override {
        VT_TRY(check(offset, out.size(), limit_));
        return inner_->read_file_at(offset, out);
    }

  private:
    std::unique_ptr<engine::PositionedReader> inner_;
    uint64_t limit_;
};

class FaultySource final : public engine::ForwardingSource {
  public:
    FaultySource(std::unique_ptr<engine::ItemSource> inner, uint64_t limit)
        : ForwardingSource(std::move(inner)), limit_(limit) {}
    Result<bool> read_at(uint64_t offset, std::span<uint8_t> out) override {
        VT_TRY(check(offset, out.size(), limit_));
        return inner_.read_at(offset, out);
    }
    Result<std::unique_ptr<engine::PositionedReader>> lane_reader() override {
        auto reader = VT_TRY(inner_.lane_reader());
        return std::make_unique<FaultyReader>(std::move(reader), limit_);
    }

  private:
    uint64_t limit_;
};

}  // namespace

std::unique_ptr<engine::ItemSource> apply_session_fault(
    std::unique_ptr<engine::ItemSource> source, const std::shared_ptr<SessionFault>& fault) {
    // The exchange is atomic, so of several sessions sharing one fault just one gets the failing
    // source, and a later attempt can run to its end. A null fault is tested first and leaves the
    // source as it is.
    if (!fault || fault->spent.exchange(true)) return source;
    return std::make_unique<FaultySource>(std::move(source), fault->after_bytes);
}

}  // namespace vantoro::testserver
