/*
 * Renames go through whichever RenameOps is installed, while the copy calls the system directly.
 * The copy lets the kernel move the bytes where it can, falls back to read and write, and reports
 * success only after the new file is flushed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/rename.hpp"
#include "vantoro/util/platform/file.hpp"

namespace vantoro::engine::platform {

int RenameOps::rename(const char* from, const char* to) {
    return ::rename(from, to);
}

namespace {
RenameOps system_rename;
std::atomic<RenameOps*> current_rename{&system_rename};

Result<void> copy_bytes(int in, int out) {
    for (;;) {
        // With null offsets both files' own positions advance, so a repeated call, or the fallback
        // below, carries on where the last one stopped.
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) return {};
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
        return fail_os(errno);
    }
    // The kernel cannot copy between these two: read and write.
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) return {};
        // write may take only part of the buffer; the rest is offered again from `done`.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail_os(errno);
            }
            if (w == 0) return fail("short write");
            done += w;
        }
    }
}

}  // namespace

RenameOps& rename_ops() {
    return *current_rename.load(std::memory_order_acquire);
}

RenameOps* install_rename_ops(RenameOps* ops) {
    // The system's own object is reported as nullptr, so the returned value can be passed back in
    // to restore what was before.
    RenameOps* before = current_rename.exchange(ops ? ops : &system_rename);
    return before == &system_rename ? nullptr : before;
}

Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (rename_ops().rename(from.c_str(), to.c_str()) != 0) return fail_os(errno);
    return {};
}

Result<void> copy_file_flushed(const std::filesystem::path& from, const std::filesystem::path& to) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the check of the opened file
    // then refuses it.
    File in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!in.is_open()) return fail_os(errno);
    struct stat st{};
    if (::fstat(in.fd(), &st) != 0) return fail_os(errno);
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    File out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    st.st_mode & 07777));
    if (!out.is_open()) return fail_os(errno);
    auto copied = copy_bytes(in.fd(), out.fd());
    if (copied && ::fsync(out.fd()) != 0) copied = fail_os(errno);
    // Reached only after the exclusive create succeeded, so this never removes a file that was
    // there before the call.
    if (!copied) ::unlink(to.c_str());
    return copied;
}

}  // namespace vantoro::engine::platform
