#pragma once
// The mark of a failure on this side that another try cannot mend: what was
// chosen to send cannot be listed or opened, the destination cannot be made,
// or what the server offers cannot be taken here. Such a failure ends the
// transfer at once in its own words.

#include "vantoro/util/error.hpp"

namespace vantoro::engine {

struct LocalRefusal {};

inline Error mark_local_refusal(Error error) {
    return std::move(error).with_mark(LocalRefusal{});
}

inline bool is_local_refusal(const Error& error) {
    return error.find_detail<LocalRefusal>() != nullptr;
}

}  // namespace vantoro::engine
