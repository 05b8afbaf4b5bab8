#include "vantoro/testserver/wire_secret.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdlib>

#include "vantoro/proto/constants.hpp"
#include "vantoro/proto/random.hpp"
#include "vantoro/util/encoding.hpp"

namespace vantoro::testserver {

proto::Secret wire_secret_of(std::string_view ticket_secret) {
    proto::Secret out{};
    unsigned int len = 0;
    if (!::HMAC(EVP_sha256(), proto::kWireSecretKey.data(),
                static_cast<int>(proto::kWireSecretKey.size()),
                reinterpret_cast<const unsigned char*>(ticket_secret.data()), ticket_secret.size(),
                out.data(), &len) ||
        len != out.size())
        std::abort();
    return out;
}

std::string new_ticket_secret() {
    std::array<uint8_t, 32> bytes{};
    proto::random_bytes(bytes);
    return base64url_encode(bytes);
}

}  // namespace vantoro::testserver
