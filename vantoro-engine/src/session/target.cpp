/*
 * Lets path memory be used with a session target by way of its UDP address; reading and saving
 * share one key, so a session finds what an earlier one stored for that address.
 */
#include "vantoro/engine/session/target.hpp"

#include "vantoro/engine/net/path_memory.hpp"
#include "vantoro/engine/session/path_choice.hpp"

namespace vantoro::engine {

std::string path_memory_key(const SessionTarget& target) {
    return path_memory_key(target.udp_addr);
}

XferOptions apply_path_memory(const SessionTarget& target, const XferOptions& options) {
    // The key is a string, so this picks the overload that does the lookup, not this function
    // again.
    return apply_path_memory(path_memory_key(target), options);
}

void save_path_memory(const SessionTarget& target, double rate, double min_rtt_ms, uint64_t lanes) {
    save_path_memory(path_memory_key(target), rate, min_rtt_ms, lanes);
}

}  // namespace vantoro::engine
