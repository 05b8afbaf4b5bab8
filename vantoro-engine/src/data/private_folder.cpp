#include "data/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace vantoro::engine {
namespace {

// Creates `dir` and its missing ancestors; existing folders (links to
// folders included, as ancestors may be) are fine.
Result<void> create_all(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
        VT_TRY(create_all(dir.parent_path()));
        if (::mkdir(dir.c_str(), 0777) == 0) return {};
        err = errno;
    }
    if (err == EEXIST) {
        struct stat st{};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    }
    return fail_os(err);
}

}  // namespace

Result<void> check_private_folder(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty() && parent != path) VT_TRY(create_all(parent));
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    const int err = errno;
    if (err != EEXIST) return fail_os(err);
    // Something is there already: only a real folder, not a link to one, passes.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail_os(errno);
    if (S_ISDIR(st.st_mode)) return {};
    return fail("not a private folder");
}

}  // namespace vantoro::engine
