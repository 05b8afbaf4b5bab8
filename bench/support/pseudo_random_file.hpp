#pragma once
// A benchmark's input file: `size` bytes of xorshift output from `start`,
// written in 1 MiB blocks. The same start gives the same bytes.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace vantoro::bench {

inline bool write_pseudo_random_file(const std::filesystem::path& path, uint64_t size,
                                     uint64_t start) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    uint64_t x = start;
    for (uint64_t done = 0; done < size;) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size() * 8));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
            ::close(fd);
            return false;
        }
        done += n;
    }
    return ::close(fd) == 0;
}

}  // namespace vantoro::bench
