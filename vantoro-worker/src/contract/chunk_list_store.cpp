#include "vantoro/worker/contract/chunk_list_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>
#include <string>

#include "vantoro/engine/engine.hpp"
#include "vantoro/util/blake3_tree.h"
#include "vantoro/util/byte_order.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/platform/file.hpp"
#include "vantoro/util/random.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;
using engine::delta::ChunkList;

namespace {

constexpr size_t kStampBytes = 16;

std::string path_digest(const fs::path& file) {
    const std::string& bytes = file.native();
    uint8_t digest[VT_B3_OUT_LEN];
    vt_b3_hash(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest);
    return hex_encode(std::span(digest, 16));
}

// Creates the folder and its missing ancestors, private to the user.
Result<void> make_folders(const fs::path& folder) {
    fs::path sofar;
    for (const fs::path& part : folder) {
        sofar /= part;
        if (::mkdir(sofar.c_str(), 0700) == 0) continue;
        const int err = errno;
        struct stat st{};
        if (err == EEXIST && ::stat(sofar.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return fail_os(err);
    }
    return {};
}

// The window process and a worker may keep the same file's list at the same
// moment: each writes through a temporary name of its own, or their bytes could
// mix into a list that reads back well-formed but wrong. A kept list is a cache,
// rebuilt when lost: no flush.
Result<void> keep(const fs::path& folder, const fs::path& target,
                  std::span<const uint8_t> content) {
    VT_TRY(make_folders(folder));
    return engine::platform::replace_file(target, content,
                                          {.durable = false, .private_temp = true, .mode = 0600});
}

bool kept_list_before(const KeptList& a, const KeptList& b) {
    if (a.changed_s != b.changed_s) return a.changed_s < b.changed_s;
    if (a.changed_ns != b.changed_ns) return a.changed_ns < b.changed_ns;
    return a.path < b.path;
}

void prune(const fs::path& folder) {
    auto kept = list_kept_chunk_lists(folder);
    if (!kept || kept->size() <= KEPT_LIST_LIMIT) return;
    std::sort(kept->begin(), kept->end(), kept_list_before);
    for (size_t i = 0; i < kept->size() - KEPT_LIST_LIMIT; ++i) ::unlink((*kept)[i].path.c_str());
}

}  // namespace

fs::path chunk_list_path(const fs::path& lists_folder, const fs::path& file) {
    return lists_folder / (path_digest(file) + ".vtd");
}

void save_chunk_list(const fs::path& lists_folder, const fs::path& file, uint64_t size,
                     uint64_t modified_ns, const ChunkList& list) {
    // A file that changed while its list was made, or since, is not recorded
    // under the old stamp.
    if (list.size != size) return;
    const auto stamp = engine::file_stamp(file);
    if (!stamp || stamp->size != size || stamp->modifiedNs != modified_ns) return;

    std::vector<uint8_t> content;
    append_le(content, size, 8);
    append_le(content, modified_ns, 8);
    const std::vector<uint8_t> body = engine::delta::write_chunk_list(list);
    content.insert(content.end(), body.begin(), body.end());

    const std::string digest = path_digest(file);
    const fs::path target = lists_folder / (digest + ".vtd");
    if (auto kept = keep(lists_folder, target, content); !kept) {
        std::fprintf(stderr, "vantoro-desktop: could not keep the chunk list of a file: %s\n",
                     kept.error().to_string().c_str());
        return;
    }
    prune(lists_folder);
}

std::optional<ChunkList> load_chunk_list(const fs::path& lists_folder, const fs::path& file) {
    const auto stamp = engine::file_stamp(file);
    if (!stamp) return std::nullopt;
    auto opened = open_for_reading(chunk_list_path(lists_folder, file));
    if (!opened) return std::nullopt;
    const auto bytes = read_bytes_to_end(*opened);
    if (!bytes || bytes->size() < kStampBytes) return std::nullopt;
    if (get_le(bytes->data(), 8) != stamp->size ||
        get_le(bytes->data() + 8, 8) != stamp->modifiedNs)
        return std::nullopt;
    auto list = engine::delta::read_chunk_list(std::span(*bytes).subspan(kStampBytes));
    if (!list || list->size != stamp->size) return std::nullopt;
    return std::move(*list);
}

}  // namespace vantoro::desktop
