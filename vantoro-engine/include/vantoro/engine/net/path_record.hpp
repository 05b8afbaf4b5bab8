#pragma once
// What one network path achieved the last time it was used.

#include <cstdint>

namespace vantoro::engine {

struct PathRecord {
    double rate = 0;        // bytes/s handed to the last save
    double min_rtt_ms = 0;  // minimum round-trip time of that run
    uint64_t lanes = 0;     // lane count of that run
    uint64_t updated = 0;   // Unix seconds of the last save (0 before 1970)
    uint32_t runs = 0;      // how many times the record was saved

    bool operator==(const PathRecord&) const = default;
};

// The outcome of looking a path up: whether its record is fresh, and the
// remembered rate in bytes/s (0 without a record).
struct PathLookup {
    bool fresh = false;
    double rate = 0;
};

// A record stays fresh for 7 days.
inline constexpr uint64_t kPathFreshSeconds = 604'800;

// A record with a positive rate saved at most 7 days before `now_unix_s`.
// A save stamped in the future counts as just made; a clock before 1970
// makes every record with a positive rate fresh.
bool path_record_is_fresh(const PathRecord& record, int64_t now_unix_s);

}  // namespace vantoro::engine
