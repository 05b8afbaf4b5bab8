#pragma once
// Chunk matching: which ranges of a new file's chunk list can be copied from
// an old file's list, as the reuse runs of a delta plan, and how the old
// file's modification time is expressed in that plan.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "vantoro/engine/data/plan.hpp"
#include "vantoro/engine/delta/chunk_list.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine::delta {

// A plan never keeps more than this many stretches of reused bytes.
inline constexpr size_t kMaxReuseSpans = 40;

// The reuse runs, ordered by their offset in the new file: each new chunk
// whose (id, length) the old list holds is taken from the first place the old
// file has it, and runs that continue on both sides are joined. When the runs
// form more than 40 spans (stretches contiguous in the new file), only the 40
// longest are kept. Empty when nothing is worth reusing.
std::vector<Reuse> match_chunks(std::span<const ChunkEntry> new_entries,
                                std::span<const ChunkEntry> old_entries);

// A Windows file time (100 ns units since 1601, as its two halves) as
// nanoseconds since 1970; none before 1970 or beyond 64 bits of nanoseconds.
std::optional<uint64_t> filetime_to_unix(uint32_t low, uint32_t high);

// The value, or "the old file has no modification time".
Result<uint64_t> basis_mtime_or_error(std::optional<uint64_t> modified_ns);

// A delta plan for receiving a new file (`new_list`, its size, and `mtime` as
// the other end states it) over the old file at `basis`, cut into `old_list`
// with the same target. The basis is recorded in absolute form where it can
// be made absolute, with its size and modification time as they are now.
Result<Plan> plan_from_chunk_lists(const ChunkList& new_list, int64_t mtime,
                                   const ChunkList& old_list, const std::filesystem::path& basis);

// The plan of `runs` over the old file at `basis`, whose attributes the
// caller read (from the handle it chunked, so the plan names that version).
Result<Plan> plan_over_basis(const ChunkList& new_list, int64_t mtime, std::vector<Reuse> runs,
                             const std::filesystem::path& basis, const struct stat& basis_stat);

}  // namespace vantoro::engine::delta
