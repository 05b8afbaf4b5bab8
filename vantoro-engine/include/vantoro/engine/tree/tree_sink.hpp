#pragma once
// The receiving side of a tree. The packed stream is written into a part
// folder P (inside the destination or beside it), the received index is kept
// in P as ".vantoro-index", and a resume record beside P (its path plus
// ".resume") lists what is safely on disk, so an interrupted transfer
// resumes with the same index. The finish hashes the whole packed stream
// (four "vantoro-thash" threads beside the writer), and the commit moves the
// tree into its destination.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vantoro/engine/data/byte_range.hpp"
#include "vantoro/engine/data/dispatch.hpp"
#include "vantoro/engine/data/item.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

struct TreeResume {
    uint32_t v = 1;
    uint64_t size = 0;
    std::optional<int64_t> mtime;
    uint64_t index_len = 0;
    RangeList ranges;
};

// {"v":1,"size":…,"mtime":…,"index_len":…,"ranges":[[a,b],…]}
std::string tree_resume_to_json(const TreeResume& record);
// Sorted, disjoint, non-empty ranges within the size, or an error.
Result<TreeResume> parse_tree_resume(std::string_view text);

// Opens the sink of one offered tree. An index length above the limit the
// receiver holds in memory is refused before anything is made.
Result<std::unique_ptr<ItemSink>> receive_tree(const TreeReceiveRequest& request);

}  // namespace vantoro::engine
