#pragma once
// Progress of the long local steps of a transfer (asking the server, comparing
// a local file, reusing its bytes). The worker turns these into its step lines
// and may answer "stop", for example when the local disk is too slow to be
// worth comparing against.

#include <cstdint>
#include <functional>

namespace vantoro::engine {

enum class StepKind : uint8_t { Server = 0, Compare = 1, Reuse = 2 };

// "server", "compare" or "reuse".
const char* step_kind_name(StepKind kind);

// Called with the kind of step, the bytes done and the bytes in all; answers
// whether to go on.
using StepReport = std::function<bool(StepKind kind, uint64_t done, uint64_t total)>;

}  // namespace vantoro::engine
