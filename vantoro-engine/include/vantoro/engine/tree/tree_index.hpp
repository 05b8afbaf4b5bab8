#pragma once
// The tree index: the JSON document that heads a folder's packed stream.
// Written compact with its keys in a fixed order and one final line feed;
// read back leniently (white space around it, keys in any order, unknown
// keys, the array form) but checked whole before anything is made on disk.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/engine/tree/send_list.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// The largest index a receiver takes: it is held in memory whole.
inline constexpr uint64_t MAX_TREE_INDEX_BYTES = 256ull << 20;

// Names the receiving side keeps its own files under at the top of a part
// folder and of the destination. A tree may hold them at its top too: those
// entries are received under the part folder with this prefix before their
// name (no index path holds ":", so none can reach them) and are never moved
// into the destination.
inline constexpr std::string_view TREE_PART_NAME = ".vantoro-part";
inline constexpr std::string_view TREE_HELD_NAME = ".vantoro-held";
inline constexpr std::string_view TREE_INDEX_NAME = ".vantoro-index";
inline constexpr std::string_view TREE_ASIDE_PREFIX = ":";
bool is_tree_side_name(std::string_view name);
// A top-level name in a part folder that stays out of the destination: a
// side name, or a tree's entry received aside.
bool is_kept_out_name(std::string_view name);

struct IndexEntry {
    std::string p;  // index path
    uint64_t s = 0;
    uint32_t m = 0;
    int64_t t = 0;
    bool d = false;
    bool operator==(const IndexEntry&) const = default;
};

struct TreeIndex {
    uint32_t v = 1;
    std::string name;
    std::vector<IndexEntry> entries;
};

// {"v":1,"name":…,"entries":[{"p":…,"s":…,"m":…,"t":…,"d":…},…]} and "\n".
std::vector<uint8_t> write_tree_index(std::string_view name,
                                      const std::vector<IndexEntry>& entries);

// Carried by the error of an index that `read_tree_index` refuses before
// anything is made: it does not read, or its version, paths or sizes cannot
// be taken. A sender offers the same index on every try. `why` is the
// refusal in its own words.
struct RefusedTreeIndex {
    std::string why;
};

// Parses an index; the JSON reader's error for a malformed one.
Result<TreeIndex> parse_tree_index(std::span<const uint8_t> bytes);

// Reads a received index into a SendList rooted at `destination` (one root).
// Everything is checked before anything is made: the version, every path,
// no path twice (nor a file that is also a folder on another's way), and
// the index length plus the sizes equal to `packed_size`. Entries under a
// side name at the top are rooted aside (see TREE_ASIDE_PREFIX). Then the folders and the empty
// files are made under `destination` without following links. A refusal
// before that carries RefusedTreeIndex.
Result<SendList> read_tree_index(std::vector<uint8_t> bytes,
                                 const std::filesystem::path& destination, uint64_t packed_size);

}  // namespace vantoro::engine
