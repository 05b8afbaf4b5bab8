#pragma once
// The identity of one version of a local file: its size and its last
// modification time to the nanosecond.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vantoro::engine {

struct Stamp {
    uint64_t size = 0;
    uint64_t modifiedNs = 0;  // nanoseconds since 1970-01-01 00:00:00 UTC

    bool operator==(const Stamp&) const = default;
};

// The stamp of a regular file. None for a link (links are not followed), a
// directory or anything else that is not a regular file, a file whose
// attributes cannot be read, or a time before 1970 or too large for 64 bits
// of nanoseconds.
std::optional<Stamp> file_stamp(const std::filesystem::path& path);

// The same from attributes already read.
std::optional<Stamp> stamp_of(const struct stat& st);

// A modification time in nanoseconds since 1970; none before 1970 or when it
// does not fit.
std::optional<uint64_t> modified_ns(const struct timespec& t);

}  // namespace vantoro::engine
