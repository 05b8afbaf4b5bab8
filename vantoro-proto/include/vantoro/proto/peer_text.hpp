#pragma once
// Error texts bound for the far end. Every such text first loses its local
// paths (scrub_paths) and is then cut, at a UTF-8 character boundary, so that
// the control message carrying it fits the room the transport has for one
// message. Both the lanes and the streams send Error and Reject through here.

#include <cstddef>
#include <string>
#include <string_view>

#include "vantoro/proto/msg.hpp"

namespace vantoro::proto {

// The longest prefix of `text` of at most `max_bytes` bytes that ends at a
// character boundary (a stray continuation byte counts as a character).
std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes);

// Error{msg} with the scrubbed text, cut so that its JSON is at most
// `max_json` bytes.
Msg error_for_peer(std::string_view text, size_t max_json);

// Reject{reason}, with the same treatment.
Msg reject_for_peer(std::string_view reason, size_t max_json);

}  // namespace vantoro::proto
