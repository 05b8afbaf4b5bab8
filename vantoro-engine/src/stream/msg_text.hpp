#pragma once
// The debug text of a control message, as some stream errors show it:
// "Close { ok: true, reason: None, verified: false }".

#include <string>

#include "vantoro/proto/msg.hpp"

namespace vantoro::engine {

// The variant's name, then " { ", its fields in declaration order as
// "name: value" joined by ", ", then " }". Texts are quoted with escapes,
// absent optional values are None and present ones Some(value), lists are
// in square brackets and block pairs in parentheses.
std::string msg_debug_text(const proto::Msg& message);

}  // namespace vantoro::engine
