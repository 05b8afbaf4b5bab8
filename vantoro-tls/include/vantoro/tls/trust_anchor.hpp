#pragma once
// A root certificate as the TLS layer holds it: a shared, immutable X.509 object.

#include <memory>
#include <span>

#include "vantoro/tls/certificate.hpp"

typedef struct x509_st X509;

namespace vantoro::tls {

class TrustAnchor {
  public:
    // Absent when the bytes are not one whole X.509 certificate.
    static std::optional<TrustAnchor> from_der(std::span<const uint8_t> der);

    X509* x509() const { return cert_.get(); }
    const Der& der() const { return *der_; }

  private:
    TrustAnchor(std::shared_ptr<X509> cert, std::shared_ptr<const Der> der)
        : cert_(std::move(cert)), der_(std::move(der)) {}
    std::shared_ptr<X509> cert_;
    std::shared_ptr<const Der> der_;
};

}  // namespace vantoro::tls
