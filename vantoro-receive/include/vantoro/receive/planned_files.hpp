#pragma once
// The files a send plans, as the requests that ask about them list them: the
// clash check of an upload and a receive portal's submission.

#include <span>

#include "vantoro/engine/engine.hpp"
#include "vantoro/util/json_value.hpp"

namespace vantoro::receive {

// One file: its path within the ticket and its size.
using PlannedFile = engine::PlannedFile;

// [{"path": ..., "bytes": ...}, ...] in the list's order. Request bodies go
// out with their keys sorted, so the key order here reaches no server.
json::Value planned_files_to_json(std::span<const PlannedFile> files);

}  // namespace vantoro::receive
