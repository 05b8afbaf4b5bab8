#include "vantoro/tls/trust_anchor.hpp"

#include "openssl_util.hpp"

namespace vantoro::tls {

std::optional<TrustAnchor> TrustAnchor::from_der(std::span<const uint8_t> der) {
    auto cert = detail::parse_x509(der);
    if (!cert) return std::nullopt;
    auto bytes = std::make_shared<const Der>(der.begin(), der.end());
    return TrustAnchor(std::shared_ptr<X509>(cert.release(), X509_free), std::move(bytes));
}

}  // namespace vantoro::tls
