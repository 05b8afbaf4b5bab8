/*
 * Derives the fixed-size wire secret from the ticket's secret text with HMAC-SHA256. The constant
 * is the key and the ticket secret the message, so equal tickets give equal secrets.
 */
#include "vantoro/engine/ticket/wire_secret.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

#include "vantoro/proto/constants.hpp"

namespace vantoro::engine {

proto::Secret wire_secret_of(std::string_view ticket_secret) {
    proto::Secret out{};
    unsigned int len = 0;
    if (!::HMAC(EVP_sha256(), proto::kWireSecretKey.data(),
                static_cast<int>(proto::kWireSecretKey.size()),
                reinterpret_cast<const unsigned char*>(ticket_secret.data()), ticket_secret.size(),
                out.data(), &len) ||
        len != out.size()) {
        // Only a broken crypto library gets here; no input can.
        std::fputs("vantoro: HMAC-SHA256 is not available\n", stderr);
        // The return type has no room for an error, so stopping is the only way not to hand out an
        // unfilled secret.
        std::abort();
    }
    return out;
}

}  // namespace vantoro::engine
