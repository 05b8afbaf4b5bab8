#include "vantoro/engine/data/stamp.hpp"

#include <sys/stat.h>

namespace vantoro::engine {

std::optional<uint64_t> modified_ns(const struct timespec& t) {
    if (t.tv_sec < 0) return std::nullopt;
    const auto sec = static_cast<uint64_t>(t.tv_sec);
    const auto nsec = static_cast<uint64_t>(t.tv_nsec);
    constexpr uint64_t kMax = ~uint64_t{0};
    if (sec > (kMax - nsec) / 1000000000ull) return std::nullopt;
    return sec * 1000000000ull + nsec;
}

std::optional<Stamp> stamp_of(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    auto ns = modified_ns(st.st_mtim);
    if (!ns) return std::nullopt;
    return Stamp{static_cast<uint64_t>(st.st_size), *ns};
}

std::optional<Stamp> file_stamp(const std::filesystem::path& path) {
    // A link has no stamp of its own: what it points at can change under it.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return stamp_of(st);
}

}  // namespace vantoro::engine
