#pragma once
// Ticket secrets the test server issues, and the wire secret the client
// derives from them (one function for both sides).

#include <string>
#include <string_view>

#include "vantoro/engine/engine.hpp"

namespace vantoro::testserver {

using engine::wire_secret_of;

// A fresh ticket secret text: 32 random bytes as URL-safe base64.
std::string new_ticket_secret();

}  // namespace vantoro::testserver
