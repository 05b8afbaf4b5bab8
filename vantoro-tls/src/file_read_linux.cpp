#include <sys/stat.h>

#include "file_read.hpp"
#include "vantoro/util/platform/file.hpp"

namespace vantoro::tls::detail {

std::optional<std::string> read_whole_file(const std::filesystem::path& path, uintmax_t max_bytes) {
    // Opened without blocking, so that a FIFO named like a certificate cannot
    // hold us up; only a regular file is read.
    auto file = open_for_reading(path);
    if (!file) return std::nullopt;
    auto st = file->stat();
    if (!st || !S_ISREG(st->st_mode) || static_cast<uintmax_t>(st->st_size) > max_bytes)
        return std::nullopt;
    auto text = read_to_end(*file, max_bytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace vantoro::tls::detail
