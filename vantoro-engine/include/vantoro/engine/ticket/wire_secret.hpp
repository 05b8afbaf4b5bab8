#pragma once
// The 32-byte secret every key of a ticket's session derives from, made from
// the secret text the ticket carries. The client and the server derive it
// alike, so neither ever sends it.

#include <string_view>

#include "vantoro/proto/keys.hpp"

namespace vantoro::engine {

// HMAC-SHA256 of the ticket's secret text `s`, keyed with the wire-secret key.
proto::Secret wire_secret_of(std::string_view ticket_secret);

}  // namespace vantoro::engine
