#pragma once
// The sending side of a single file. Once started, four reader threads read
// the file ahead in chunks of 736 blocks with positioned reads, a merge thread
// puts the chunks back in file order, hashes the whole file with BLAKE3 when
// asked, and hands the chunks to the lanes; every lane takes whole chunks
// from one shared stream through its own lane reader.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vantoro/engine/data/block_pool.hpp"
#include "vantoro/engine/data/item.hpp"
#include "vantoro/engine/data/read_ahead.hpp"
#include "vantoro/engine/data/stamp.hpp"
#include "vantoro/engine/platform/file.hpp"
#include "vantoro/util/channel.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::engine {

// A BLAKE3 the creator already holds for one version of the file. It stands
// for the file only while the file's stamp (size and nanosecond time) is
// exactly this one: a same-size change within one second must not pass.
struct CachedHash {
    Stamp stamp;
    std::string blake3;
};

// A position that readers wait for, owned by a producer that moves it on,
// and may store a failure or raise the stop flag.
struct SourceProgress {
    std::mutex position_mu;
    std::condition_variable advanced;
    uint64_t position = 0;
    std::mutex failure_mu;
    std::optional<std::string> failure;
    std::atomic<bool> stop{false};

    void advance_to(uint64_t position);
};

// Returns once the position reaches `target`; fails with the stored failure
// text or "the copy being sent was stopped".
Result<void> wait_source_progress(SourceProgress& gate, uint64_t target);

class FileSource final : public ItemSource {
  public:
    // Opens the file, reads its size, times and stamp, and makes the source
    // (mode 420). The cached hash is kept only for the file's exact stamp.
    static Result<std::unique_ptr<FileSource>> open(const std::filesystem::path& path, bool hash,
                                                    const std::optional<CachedHash>& cached = {});

    // A source over an open file; `stamp` is the file's stamp when it has one.
    FileSource(std::filesystem::path path, std::shared_ptr<const platform::File> file,
               uint64_t size, std::optional<int64_t> mtime, std::optional<Stamp> stamp,
               std::optional<uint32_t> mode, bool hash, const std::optional<CachedHash>& cached);
    ~FileSource() override;

    std::optional<uint64_t> size() const override { return size_; }
    std::string name() const override;
    Result<void> start(uint64_t block) override;
    void skip_ranges(const RangeList& ranges) override { ahead_.skip_ranges(ranges); }
    Result<bool> read_at(uint64_t offset, std::span<uint8_t> out) override {
        return ahead_.read_at(offset, out);
    }
    Result<std::unique_ptr<PositionedReader>> lane_reader() override {
        return ahead_.lane_reader();
    }
    Result<std::optional<std::string>> finish() override;
    std::optional<uint32_t> mode() const override { return mode_; }
    std::optional<int64_t> mtime() const override { return mtime_; }

    // The hash the source will answer without reading covered chunks.
    const std::optional<std::string>& known_blake3() const { return known_blake3_; }

  private:
    std::filesystem::path path_;
    std::shared_ptr<const platform::File> file_;
    uint64_t size_;
    std::optional<int64_t> mtime_;
    std::optional<uint32_t> mode_;
    bool hash_;
    std::optional<std::string> known_blake3_;
    ReadAhead ahead_;
};

}  // namespace vantoro::engine
