#pragma once
// What one transfer worker run ended with: the record every route returns
// and the one line the worker prints on standard output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/util/error.hpp"

namespace vantoro::desktop {

struct Outcome {
    bool ok = false;                    // the transfer finished
    std::optional<bool> verified;       // the end-to-end check; none = no check ran
    std::optional<std::string> blake3;  // the hash the route established, hex
    uint64_t bytes = 0;
    uint64_t resumed_bytes = 0;        // already in place from an earlier attempt
    uint64_t reused_bytes = 0;         // found in place by the delta preparation
    double seconds = 0;                // written as 0 when not finite
    std::optional<std::string> error;  // the chain of messages joined by ": "
    bool no_answer = false;            // the transfer port never answered

    bool operator==(const Outcome&) const = default;
};

// The outcome of a run that failed before any route started.
Outcome failed_outcome(const Error& error);

// The line without its line feed: compact JSON, the nine keys always present
// in the order above, seconds in the shortest form that reads back (whole
// values keep ".0").
std::string outcome_to_json(const Outcome& outcome);

// Reads such a line strictly: one object (other keys are ignored), nothing
// but white space around it. `ok`, `bytes`, `resumed_bytes`, `seconds` and
// `no_answer` must be there (`seconds` a number, never null); `verified`,
// `blake3` and `error` absent mean none, `reused_bytes` absent means 0.
Result<Outcome> read_outcome(std::string_view text);

}  // namespace vantoro::desktop
