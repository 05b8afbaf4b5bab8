// The listing of the lists folder: which of its entries are kept lists.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>

#include "vantoro/worker/contract/chunk_list_store.hpp"

namespace vantoro::desktop {

namespace {

// True for a name whose extension (after the last dot) is exactly "vtd"; a
// name whose only dot is its first character has no extension.
bool has_kept_list_extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "vtd";
}

struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

std::optional<std::vector<KeptList>> list_kept_chunk_lists(
    const std::filesystem::path& lists_folder) {
    std::unique_ptr<DIR, CloseDir> dir(opendir(lists_folder.c_str()));
    if (!dir) return std::nullopt;
    std::vector<KeptList> out;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (!has_kept_list_extension(name)) continue;
        struct stat st{};
        if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back({st.st_mtim.tv_sec, st.st_mtim.tv_nsec, lists_folder / entry->d_name});
    }
    return out;
}

}  // namespace vantoro::desktop
