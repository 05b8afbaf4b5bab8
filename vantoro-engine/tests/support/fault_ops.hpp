#pragma once
// File operations that fail on demand, for tests: CI runs as root, so a full
// disk or a refused write cannot be provoked, only injected.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "vantoro/engine/platform/file.hpp"

namespace vantoro::engine::test_support {

// The path an open descriptor names.
inline std::string fd_path(int fd) {
    char buf[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Fails writes to files whose path ends with `suffix` once `allow` bytes
// have been written to them.
struct FailingWrites : platform::FileOps {
    std::string suffix;
    uint64_t allow = 0;
    int error = ENOSPC;
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> refused{0};

    FailingWrites(std::string suffix, uint64_t allow) : suffix(std::move(suffix)), allow(allow) {}
    ssize_t pwrite(int fd, const void* buf, size_t n, uint64_t off) override {
        if (fd_path(fd).ends_with(suffix)) {
            if (written.load() + n > allow) {
                refused.fetch_add(1);
                errno = error;
                return -1;
            }
            written.fetch_add(n);
        }
        return FileOps::pwrite(fd, buf, n, off);
    }
};

// Puts file operations in force for one scope.
class ScopedFileOps {
  public:
    explicit ScopedFileOps(platform::FileOps* ops) { platform::install_file_ops(ops); }
    ~ScopedFileOps() { platform::install_file_ops(nullptr); }
    ScopedFileOps(const ScopedFileOps&) = delete;
    ScopedFileOps& operator=(const ScopedFileOps&) = delete;
};

}  // namespace vantoro::engine::test_support
