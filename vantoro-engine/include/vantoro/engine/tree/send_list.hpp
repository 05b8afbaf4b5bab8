#pragma once
// A tree as both ends of a folder transfer see it. The sender walks the
// chosen paths into a SendList: the tree index that heads the packed stream,
// every file with its place in the payload, every folder, and the base
// folders the files are opened under again. The receiver rebuilds the same
// list from the index it was sent (tree_index.hpp).

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "vantoro/util/error.hpp"

namespace vantoro::engine {

inline constexpr uint32_t TREE_TOP_FOLDER_MODE = 493;  // 0o755
inline constexpr uint32_t TREE_ENTRY_MODE = 420;       // 0o644

struct SendFile {
    std::filesystem::path path;  // below its root
    size_t root = 0;             // position in SendList::roots
    uint64_t size = 0;
    int64_t mtime = 0;    // whole seconds since 1970
    uint64_t offset = 0;  // start in the payload (after the index)
    uint32_t mode = TREE_ENTRY_MODE;
};

struct SendFolder {
    std::filesystem::path path;
    size_t root = 0;
    uint32_t mode = TREE_ENTRY_MODE;
    int64_t mtime = 0;
};

struct SendList {
    std::string name;
    std::vector<uint8_t> index;       // the tree index with its final line feed
    std::vector<SendFile> files;      // index order; offsets follow without gaps
    std::vector<SendFolder> folders;  // index order
    std::vector<std::filesystem::path> roots;
    uint64_t total = 0;  // payload bytes: the sum of the file sizes

    // The length of the packed stream: index, then payload.
    uint64_t packed_size() const { return index.size() + total; }
};

// One file of a send: its path inside the send ("/"-joined, beginning with
// the chosen item's name) and its size.
struct PlannedFile {
    std::string path;
    uint64_t size = 0;
    bool operator==(const PlannedFile&) const = default;
};

struct SendSummary {
    std::vector<PlannedFile> files;  // index order
    uint64_t folders = 0;
    uint64_t packed = 0;  // index length plus payload length
};

// The name of a tree: the single path's last name, "tree" when it has none;
// "files" for any other number of paths.
std::string tree_root_name(const std::vector<std::filesystem::path>& paths);

// Walks the chosen paths (in the order given) into a SendList. Index paths
// in `skip` name files left out. Links inside the folders, special files
// and entries that cannot be read are left out with a "vantoro: skip" line
// on standard error; a chosen path that is a link, a special file, or has
// no name of its own fails, as do duplicate names and names the receiving
// side would refuse.
Result<SendList> build_tree_index(const std::vector<std::filesystem::path>& paths,
                                  const std::string& name, const std::set<std::string>& skip);

// The walk reduced to what the window process and the HTTPS route need;
// "no paths to send" for an empty choice.
Result<SendSummary> prepare_send_list(const std::vector<std::filesystem::path>& paths,
                                      const std::set<std::string>& skip);

// prepare_send_list with nothing left out: checks and measures a choice.
Result<SendSummary> check_send_list(const std::vector<std::filesystem::path>& paths);

}  // namespace vantoro::engine
