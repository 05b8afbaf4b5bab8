#pragma once
// Cuts a file into content-defined chunks in one sequential pass: a reader
// thread fills large buffers, the calling thread finds the cuts, and a hashing
// thread names the chunks with SHA-256 on several threads while the next
// buffer is scanned; the whole-file BLAKE3 comes from the same reads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "vantoro/engine/delta/chunk_list.hpp"
#include "vantoro/engine/platform/file.hpp"
#include "vantoro/engine/step_report.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine::delta {

// Where the chunker's bytes come from, read from the current position on.
class ChunkReader {
  public:
    virtual ~ChunkReader() = default;
    // Reads up to `out.size()` bytes; 0 at the end. An error with the os code
    // EINTR is retried by the chunker.
    virtual Result<size_t> read(std::span<uint8_t> out) = 0;
};

// Reads an open file that the caller keeps open afterwards.
std::unique_ptr<ChunkReader> lend_file(int fd);
std::unique_ptr<ChunkReader> lend_file(const platform::File& file);
// Reads an open file and closes it as soon as reading ends.
std::unique_ptr<ChunkReader> hand_over_file(int fd);
std::unique_ptr<ChunkReader> hand_over_file(platform::File&& file);

inline constexpr size_t kChunkReadBytes = size_t{16} * 1024 * 1024;
inline constexpr size_t kMaxChunkThreads = 8;

struct ChunkerOptions {
    size_t read_bytes = kChunkReadBytes;  // size of each read buffer
    size_t threads = 0;                   // 0: the processor count, at most 8
};

using Blake3Hash = std::array<uint8_t, 32>;

struct ChunkOutcome {
    ChunkList list;
    std::optional<Blake3Hash> file_hash;  // present when it was asked for
};

// Cuts everything `file` gives into chunks of target size `target`. Reports
// progress as the compare step with the bytes read so far and `total` (the
// caller's idea of the file's size, only passed on); a report answering false
// stops the pass with "stopped". A read error is returned as it stands. Every
// thread started here has ended when it returns.
Result<ChunkOutcome> chunk_and_hash(std::unique_ptr<ChunkReader> file, uint32_t target,
                                    bool whole_file_hash, uint64_t total,
                                    const StepReport& progress, const ChunkerOptions& options = {});

}  // namespace vantoro::engine::delta
