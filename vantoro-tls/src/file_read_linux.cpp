#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_read.hpp"

namespace vantoro::tls::detail {

std::optional<std::string> read_whole_file(const std::filesystem::path& path, uintmax_t max_bytes) {
    // Non-blocking so that a FIFO named like a certificate cannot hold us up.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uintmax_t>(st.st_size) <= max_bytes) {
        std::string data;
        char buf[65536];
        bool ok = true;
        while (true) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) break;
            data.append(buf, static_cast<size_t>(n));
            if (data.size() > max_bytes) {
                ok = false;
                break;
            }
        }
        if (ok) out = std::move(data);
    }
    ::close(fd);
    return out;
}

}  // namespace vantoro::tls::detail
