/*
 * Opens the file a job uploads and hands back a raw descriptor that the caller has to close. A
 * pinned job is opened beneath its folder with no link followed on the way, then compared with the
 * recorded device and inode. Other jobs are opened by path, where a link is refused as the last
 * component only.
 */
#include "vantoro/worker/route/file_to_send.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace vantoro::desktop {

namespace fs = std::filesystem;

namespace {

Error not_the_checked_file(const std::string& path) {
    return Error(path +
                 " is not the file that was chosen: it, or a folder on its way, changed "
                 "after it was checked");
}

Result<int> open_pinned(const std::string& path, const WorkerPin& pin) {
    const fs::path relative = fs::path(path).lexically_relative(pin.beneath);
    // Beneath /a/b, the path /a/c/f becomes ../c/f and is refused before anything is opened.
    if (relative.empty() || *relative.begin() == "..") return fail(not_the_checked_file(path));
    const int dir = ::open(pin.beneath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail(Error::os(errno).context("cannot open " + pin.beneath));
    open_how how{};
    // O_NONBLOCK keeps a pipe without a writer from blocking the open.
    how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const int fd =
        static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(dir);
    if (fd < 0) {
        // ELOOP means a link was met, EXDEV that the path led out of the folder.
        if (error == ELOOP || error == EXDEV) return fail(not_the_checked_file(path));
        return fail(Error::os(error).context("cannot open " + path));
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != pin.device ||
        static_cast<uint64_t>(st.st_ino) != pin.inode) {
        ::close(fd);
        return fail(not_the_checked_file(path));
    }
    return fd;
}

}  // namespace

Result<int> open_file_to_send(const WorkerJob& job) {
    if (job.pinned) return open_pinned(job.local, *job.pinned);
    const int fd = ::open(job.local.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return fail(job.local + " is not a regular file");
        return fail(Error::os(errno).context("cannot open " + job.local));
    }
    return fd;
}

}  // namespace vantoro::desktop
