#pragma once
// Which errors a transfer tells its peer.

#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// Whether an error may be told to the peer: not what the peer itself reported.
bool error_goes_to_peer(const Error& e);

}  // namespace vantoro::engine
