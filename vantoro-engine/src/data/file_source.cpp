/*
 * Reads a file for sending through a read-ahead and gives its BLAKE3 digest as hex at the end.
 * Opening takes size, time and stamp from the open handle, and the constructor accepts a cached
 * digest only for a matching stamp. Starting then asks for hashing only if a digest is wanted and
 * not yet known, and finishing returns the computed digest, the cached one or none. Apart from
 * that, a progress gate lets threads wait until a growing position reaches their target.
 */
#include "vantoro/engine/data/file_source.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <variant>

#include "blake3.h"
#include "vantoro/engine/data/path_names.hpp"
#include "vantoro/util/encoding.hpp"

namespace vantoro::engine {

namespace fs = std::filesystem;

namespace {

const ReadAheadNames kFileNames{
    "vantoro-read",
    "vantoro-merge",
    "file source not started",
    "file ended early (was it changed during the copy?)",
    "read failed at byte ",
    " (file changed during the copy?)",
    "reader thread failed",
};

// Every thread reads the one open file by position.
class SharedFileReader final : public ChunkReader {
  public:
    // Shared ownership keeps the file open until the last reader is gone.
    explicit SharedFileReader(std::shared_ptr<const platform::File> file)
        : file_(std::move(file)) {}
    Result<void> read_exact_at(uint64_t offset, std::span<uint8_t> out) override {
        return file_->read_exact_at(offset, out);
    }

  private:
    std::shared_ptr<const platform::File> file_;
};

}  // namespace

void SourceProgress::advance_to(uint64_t p) {
    {
        std::lock_guard lk(position_mu);
        // The position never moves back: at 300, a late call with 200 leaves it at 300.
        position = std::max(position, p);
    }
    advanced.notify_all();
}

Result<void> wait_source_progress(SourceProgress& gate, uint64_t target) {
    std::unique_lock lk(gate.position_mu);
    for (;;) {
        // Checked before failure and stop, so bytes already reached can still be sent after
        // either.
        if (target <= gate.position) return {};
        {
            // Taken while position_mu is held; code that needs both locks must keep this order to
            // avoid a deadlock.
            std::lock_guard fl(gate.failure_mu);
            if (gate.failure) return fail(*gate.failure);
        }
        if (gate.stop.load()) return fail("the copy being sent was stopped");
        // The stop flag is not guarded by position_mu, so its change could slip past a waiter. The
        // 200 ms limit makes the loop look again even without a notification.
        gate.advanced.wait_for(lk, std::chrono::milliseconds(200));
    }
}

Result<std::unique_ptr<FileSource>> FileSource::open(const fs::path& path, bool hash,
                                                     const std::optional<CachedHash>& cached) {
    auto file = VT_TRY(platform::open_for_reading(path));
    // Asking the handle, not the path, keeps size and stamp true to the file being read even if
    // the path is replaced meanwhile.
    auto st = VT_TRY(file.stat());
    std::optional<int64_t> mtime;
    // A file dated before 1970 gets no time.
    if (st.st_mtim.tv_sec >= 0) mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    return std::make_unique<FileSource>(path, std::make_shared<platform::File>(std::move(file)),
                                        static_cast<uint64_t>(st.st_size), mtime, stamp_of(st),
                                        420u, hash, cached);
}

FileSource::FileSource(fs::path path, std::shared_ptr<const platform::File> file, uint64_t size,
                       std::optional<int64_t> mtime, std::optional<Stamp> stamp,
                       std::optional<uint32_t> mode, bool hash,
                       const std::optional<CachedHash>& cached)
    : path_(std::move(path)),
      file_(std::move(file)),
      size_(size),
      mtime_(mtime),
      mode_(mode),
      hash_(hash),
      ahead_(
          kFileNames, size, [f = file_] { return std::make_unique<SharedFileReader>(f); }, hash) {
    // A digest cached under another stamp is ignored, and the file is hashed anew if a hash is
    // wanted.
    if (cached && stamp && stamp->size == size && cached->stamp == *stamp)
        known_blake3_ = cached->blake3;
}

FileSource::~FileSource() = default;

std::string FileSource::name() const {
    auto last = last_normal_component(path_);
    // A path without a last name is offered as "file".
    return last ? lossy_text(*last) : "file";
}

Result<void> FileSource::start(uint64_t block) {
    return ahead_.start(block, hash_ && !known_blake3_);
}

Result<std::optional<std::string>> FileSource::finish() {
    auto digest = VT_TRY(ahead_.finish());
    if (digest) return std::optional<std::string>(hex_encode(*digest));
    if (ahead_.hash_dropped() && known_blake3_) return known_blake3_;
    return std::optional<std::string>();
}

}  // namespace vantoro::engine
