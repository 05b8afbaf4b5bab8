#pragma once
// Bulk work beside a receive: bytes a part file already holds from an
// earlier attempt are hashed into the file's tree cache, and bytes a delta
// plan finds in the old file are copied into the part file (and hashed). Both
// are jobs of one queue served by up to eight "vantoro-rehash" workers.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vantoro/engine/data/byte_range.hpp"
#include "vantoro/engine/data/item.hpp"
#include "vantoro/engine/data/plan.hpp"
#include "vantoro/engine/data/write_path.hpp"
#include "vantoro/engine/platform/file.hpp"
#include "vantoro/engine/treehash/treehash.hpp"

namespace vantoro::engine {

inline constexpr uint64_t JOB_SPAN = 16777216;   // jobs never cross a multiple of 16 MiB
inline constexpr uint64_t COPY_PIECE = 4194304;  // copies and reads move in 4 MiB pieces
inline constexpr size_t MAX_REHASH_WORKERS = 8;

struct RehashJob {
    std::optional<uint64_t> source;  // offset in the old file of `start`; absent: hash only
    uint64_t start = 0;
    uint64_t end = 0;

    bool operator==(const RehashJob&) const = default;
};

// Every range cut at the multiples of 16 MiB, the whole list reversed.
RangeList split_job_ranges(const RangeList& ranges);

// What the workers of one sink share with each other and the sink.
struct RehashShared {
    std::mutex queue_mu;
    std::vector<RehashJob> queue;  // taken from the back: lowest start first
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<const platform::File> part;
    std::shared_ptr<PendingCopies> pending;
    std::shared_ptr<WriterShared> writer;
    std::shared_ptr<const platform::File> old_file;  // present with a plan
    std::shared_ptr<treehash::TreeHash> tree;        // present when hashing
    SharedCounter hashed;                            // present when hashing
    bool size_known = false;
    uint64_t size = 0;
};

// The jobs for the held ranges (hash jobs, when hashing) and the copy runs,
// sorted so that the back of the list holds the lowest start.
std::vector<RehashJob> build_rehash_queue(const RangeList& held, const std::vector<Reuse>& copies,
                                          bool hashing);

// The body of one "vantoro-rehash" worker: takes jobs until the queue is
// empty or the stop flag is raised; a failure goes to the error slot, raises
// the stop flag and removes the ".seed" file.
void sink_rehash_thread(RehashShared& shared);

// Copies a plan's runs into a file being downloaded, on up to four workers;
// "cannot copy into <path>" over the first worker's error.
Result<void> copy_reuse_runs(std::shared_ptr<const platform::File> old_file,
                             std::shared_ptr<const platform::File> target,
                             const std::vector<Reuse>& runs,
                             const std::filesystem::path& target_path);

}  // namespace vantoro::engine
