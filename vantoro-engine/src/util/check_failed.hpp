#pragma once
// The error of a failed end-of-file check: the receiver's digest differs from the
// sender's. Shown as exactly its text, without a cause; it travels in the error
// chain like any other link, and callers can ask for it (no retry helps).

#include <string>
#include <utility>

#include "vantoro/util/error.hpp"

namespace vantoro::engine {

inline Error CheckFailed(std::string text) {
    return Error::check_failed(std::move(text));
}

inline bool is_check_failed(const Error& e) {
    return e.has_check_failed();
}

}  // namespace vantoro::engine
