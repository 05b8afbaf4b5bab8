#include "vantoro/engine/progress/format.hpp"

#include <cmath>
#include <cstdio>

namespace vantoro::engine {

namespace {
std::string printed(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}
}  // namespace

std::string format_bytes(uint64_t bytes) {
    constexpr uint64_t kKi = 1ull << 10, kMi = 1ull << 20, kGi = 1ull << 30, kTi = 1ull << 40;
    double b = static_cast<double>(bytes);
    if (bytes >= kTi) return printed("%.2f TiB", b / static_cast<double>(kTi));
    if (bytes >= kGi) return printed("%.2f GiB", b / static_cast<double>(kGi));
    if (bytes >= kMi) return printed("%.1f MiB", b / static_cast<double>(kMi));
    if (bytes >= kKi) return printed("%.1f KiB", b / static_cast<double>(kKi));
    return std::to_string(bytes) + " B";
}

std::string format_bits_per_second(double bytes_per_second) {
    double bits = bytes_per_second * 8.0;
    if (bits >= 1e9) return printed("%.2f Gb/s", bits / 1e9);
    if (bits >= 1e6) return printed("%.1f Mb/s", bits / 1e6);
    if (bits >= 1e3) return printed("%.0f kb/s", bits / 1e3);
    return printed("%.0f b/s", bits);
}

std::string format_eta(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "--:--";
    double r = std::round(seconds);
    uint64_t s = r >= 18446744073709551615.0 ? ~uint64_t{0} : static_cast<uint64_t>(r);
    char buf[64];
    if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    } else {
        std::snprintf(
            buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
            static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    }
    return buf;
}

}  // namespace vantoro::engine
