#pragma once
// Fixed texts of the wire protocol that client and server must hold alike.
// They are public labels that separate the key derivations from one another,
// not secrets: the security of every key rests on the ticket's secret.

#include <string_view>

namespace vantoro::proto {

// HKDF-SHA256 salt of the hello keys (15 ASCII characters).
inline constexpr std::string_view kHelloSalt = "vantoro hello 3";
// HKDF-SHA256 salt of the session master (17 ASCII characters).
inline constexpr std::string_view kSessionSalt = "vantoro session 3";
// HKDF-SHA256 salt of the route probe keys (15 ASCII characters).
inline constexpr std::string_view kProbeSalt = "vantoro probe 3";
// HMAC-SHA256 key that turns a ticket's secret text into the wire secret
// (21 ASCII characters).
inline constexpr std::string_view kWireSecretKey = "vantoro wire secret 3";

static_assert(kHelloSalt.size() == 15);
static_assert(kSessionSalt.size() == 17);
static_assert(kProbeSalt.size() == 15);
static_assert(kWireSecretKey.size() == 21);

}  // namespace vantoro::proto
