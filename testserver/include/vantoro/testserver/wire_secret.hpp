#pragma once
// The 32-byte secret every key of a session derives from, made from the
// secret text a ticket carries the same way the client makes it.

#include <string>
#include <string_view>

#include "vantoro/proto/keys.hpp"

namespace vantoro::testserver {

// HMAC-SHA256 of the ticket's secret text under the shared wire-secret key.
proto::Secret wire_secret_of(std::string_view ticket_secret);

// A fresh ticket secret text: 32 random bytes as URL-safe base64.
std::string new_ticket_secret();

}  // namespace vantoro::testserver
