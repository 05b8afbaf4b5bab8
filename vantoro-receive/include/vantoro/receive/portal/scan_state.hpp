#pragma once
// Whether a receive portal's scan of a submission has come to a verdict.

#include <string_view>

namespace vantoro::receive {

// False for an empty state, "scanning" and "pending" (compared byte for byte);
// every other word, those two in capitals included, is a verdict.
constexpr bool scan_state_is_final(std::string_view state) {
    return !state.empty() && state != "scanning" && state != "pending";
}

}  // namespace vantoro::receive
