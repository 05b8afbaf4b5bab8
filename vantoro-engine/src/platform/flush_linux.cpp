/*
 * Each flush opens its path read-only, since fsync needs no write access, and makes a File of the
 * descriptor; the callers differ in their open flags and in syncing everything or the data alone.
 */
#include <fcntl.h>

#include <cerrno>

#include "platform/flush.hpp"
#include "vantoro/engine/platform/file.hpp"

namespace vantoro::engine::platform {

namespace fs = std::filesystem;

namespace {

Result<File> open_read_only(const char* path, int flags) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return fail_os(errno);
    return File(fd);
}

Result<void> sync_folder_opened(const fs::path& folder, int flags) {
    // open(2) refuses an empty string with ENOENT, so the parent path of a bare file name has to
    // become ".".
    const char* path = folder.empty() ? "." : folder.c_str();
    return VT_TRY(open_read_only(path, O_DIRECTORY | flags)).sync_all();
}

}  // namespace

Result<void> sync_folder(const fs::path& folder) {
    return sync_folder_opened(folder, 0);
}

Result<void> sync_folder_no_follow(const fs::path& folder) {
    return sync_folder_opened(folder, O_NOFOLLOW);
}

Result<void> sync_file_data_no_follow(const fs::path& path) {
    return VT_TRY(open_read_only(path.c_str(), O_NOFOLLOW)).sync_data();
}

}  // namespace vantoro::engine::platform
