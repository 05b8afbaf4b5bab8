/*
 * Turns byte counts, rates and times into short texts. The size and rate forms take the largest
 * unit the value reaches and divide by its factor, with fewer decimals in the smaller units.
 */
#include "progress/format.hpp"

#include <cmath>
#include <cstdio>

#include "vantoro/engine/progress/line_format.hpp"

namespace vantoro::engine {

namespace {
std::string printed(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// The value in the unit, with the unit's word after a space.
std::string figure(const char* fmt, double value, const UnitWord& unit) {
    return printed(fmt, value / unit.factor) + " " + std::string(unit.word);
}
}  // namespace

std::string format_bytes(uint64_t bytes) {
    const double b = static_cast<double>(bytes);
    const auto& [B, KiB, MiB, GiB, TiB] = kSizeUnits;
    // The unit is chosen before rounding, so one byte less than 1 MiB prints as "1024.0 KiB", not
    // "1.0 MiB".
    if (bytes >= 1ull << 40) return figure("%.2f", b, TiB);
    if (bytes >= 1ull << 30) return figure("%.2f", b, GiB);
    if (bytes >= 1ull << 20) return figure("%.1f", b, MiB);
    if (bytes >= 1ull << 10) return figure("%.1f", b, KiB);
    return std::to_string(bytes) + " " + std::string(B.word);
}

std::string format_bits_per_second(double bytes_per_second) {
    const double bits = bytes_per_second * 8.0;
    const auto& [b, kb, Mb, Gb] = kRateUnits;
    if (bits >= Gb.factor) return figure("%.2f", bits, Gb);
    if (bits >= Mb.factor) return figure("%.1f", bits, Mb);
    if (bits >= kb.factor) return figure("%.0f", bits, kb);
    return figure("%.0f", bits, b);
}

std::string format_eta(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "--:--";
    // Rounded before it is split, so 59.6 s becomes 60 and prints "1:00", never "0:60".
    double r = std::round(seconds);
    // The literal rounds to 2^64 as a double; converting a value that large to uint64_t is
    // undefined, so it is capped first.
    uint64_t s = r >= 18446744073709551615.0 ? ~uint64_t{0} : static_cast<uint64_t>(r);
    char buf[64];
    if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    } else {
        // 3605 s gives 1 hour, 60 % 60 = 0 minutes and 5 seconds: "1:00:05".
        std::snprintf(
            buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
            static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    }
    return buf;
}

}  // namespace vantoro::engine
