#pragma once
// The engine writes its debug and status lines through the wire protocol's
// debug switch and standard-error writer; these names keep engine code short.

#include "vantoro/proto/debug.hpp"

namespace vantoro::engine {

using proto::debug_enabled;
using proto::debug_line;
using proto::write_stderr;

}  // namespace vantoro::engine
