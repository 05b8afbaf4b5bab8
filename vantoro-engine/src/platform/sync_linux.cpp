/*
 * Opens the folder only to tell syncfs which file system is meant; a path to a plain file fails
 * with ENOTDIR.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sync.hpp"

namespace vantoro::engine::platform {

Result<void> flush_file_system(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_os(errno);
    int rc = ::syncfs(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail_os(err);
    return {};
}

}  // namespace vantoro::engine::platform
