#pragma once
// The "verified" key of a job and of the worker's outcome: true or false when
// the end-to-end check ran, null when none did. The page and the job runner
// read all three apart, so no writer may leave the key out or turn null into false.

#include <optional>

#include "vantoro/util/json_writer.hpp"

namespace vantoro::desktop {

inline json::Writer& json_field_verified(json::Writer& out, const std::optional<bool>& verified) {
    return out.field("verified", verified);
}

}  // namespace vantoro::desktop
