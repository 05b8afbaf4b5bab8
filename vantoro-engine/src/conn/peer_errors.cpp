/*
 * Clears an error for sending to the peer only when `has_peer` is false.
 */
#include "vantoro/engine/conn/peer_errors.hpp"

namespace vantoro::engine {

bool error_goes_to_peer(const Error& e) {
    return !e.has_peer();
}

}  // namespace vantoro::engine
