#pragma once
// The delta plan: which byte ranges of a new file can be copied from an older
// version already on this machine. Kept in the ".seed" side file beside the
// part file, so an interrupted transfer picks it up again.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/engine/data/byte_range.hpp"
#include "vantoro/engine/platform/file.hpp"
#include "vantoro/util/error.hpp"
#include "vantoro/util/json_value.hpp"

namespace vantoro::engine {

// Bytes [at, at + len) of the new file equal bytes [from, from + len) of the
// old file.
struct Reuse {
    uint64_t at = 0;
    uint64_t from = 0;
    uint64_t len = 0;

    bool operator==(const Reuse&) const = default;
};

struct Plan {
    uint32_t v = 1;
    uint64_t size = 0;            // the new file's size
    int64_t mtime = 0;            // the new file's time as the other end states it
    std::filesystem::path basis;  // the old file
    uint64_t basis_size = 0;
    uint64_t basis_changed = 0;  // the old file's last write, ns since 1970
    std::vector<Reuse> runs;

    bool operator==(const Plan&) const = default;
};

// An accepted plan: the old file, open for reading, and its runs.
struct LoadedPlan {
    std::shared_ptr<platform::File> basis;
    std::vector<Reuse> runs;
};

// The part path with ".seed" appended.
std::filesystem::path seed_path(const std::filesystem::path& part_path);

// Compact JSON, members in declaration order; fails with "path contains
// invalid UTF-8 characters" when the basis path is not valid text.
Result<std::string> plan_to_json(const Plan& plan);

// The stored plan when it parses and matches the expected size and mtime.
// Never reports why not.
std::optional<Plan> read_seed_plan(const std::filesystem::path& part_path, uint64_t size,
                                   int64_t mtime);
// The stored plan when it still describes the old file on disk; otherwise
// deletes the seed file and gives nothing.
std::optional<LoadedPlan> load_seed_plan(const std::filesystem::path& part_path, uint64_t size,
                                         int64_t mtime);
// Deletes the seed file, ignoring every error.
void remove_seed_file(const std::filesystem::path& part_path);

// The runs with the held ranges (sorted, disjoint) cut out, old-file offsets
// kept in step.
std::vector<Reuse> subtract_ranges_from_runs(const std::vector<Reuse>& runs, const RangeList& held);
// One copy entry per run, in order.
std::vector<Reuse> runs_to_copy_jobs(std::vector<Reuse>&& runs);

// Adds "cannot write beside <part path>" to a failed side-file write.
Result<void> error_with_path_context(Result<void> result, const std::filesystem::path& part_path);

// JSON value readers shared by the resume records: null as absent or a
// signed 64-bit integer; an array of [start, end] pairs of u64 (unchecked).
Result<std::optional<int64_t>> json_opt_int(const json::Value& v);
Result<RangeList> json_read_ranges(const json::Value& v);

}  // namespace vantoro::engine
