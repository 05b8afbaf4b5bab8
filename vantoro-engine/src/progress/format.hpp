#pragma once
// The figures of the console status line and the done line. The window process
// parses these texts, so their forms are fixed.

#include <cstdint>
#include <string>

namespace vantoro::engine {

// "1023 B", "1.0 KiB", "12.5 MiB", "1.00 GiB", "2.50 TiB" (powers of 1024).
std::string format_bytes(uint64_t bytes);
// A rate in bytes per second as bits: "992 b/s", "1 kb/s", "1.0 Mb/s", "1.00 Gb/s".
std::string format_bits_per_second(double bytes_per_second);
// "1:05", "1:00:05"; "--:--" for a negative or non-finite value.
std::string format_eta(double seconds);

}  // namespace vantoro::engine
