/*
 * Makes a ticket secret as text from fresh random bytes.
 */
#include "vantoro/testserver/wire_secret.hpp"

#include <array>

#include "vantoro/proto/random.hpp"
#include "vantoro/util/encoding.hpp"

namespace vantoro::testserver {

std::string new_ticket_secret() {
    std::array<uint8_t, 32> bytes{};
    proto::random_bytes(bytes);
    // 32 bytes encode to 43 characters, not counting padding.
    return base64url_encode(bytes);
}

}  // namespace vantoro::testserver
