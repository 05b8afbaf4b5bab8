#pragma once
// Owning handles for OpenSSL objects and small conversions.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>
#include <span>

#include "vantoro/tls/certificate.hpp"

namespace vantoro::tls::detail {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Parses the first certificate of the bytes; null when it does not parse.
inline X509Ptr parse_x509(std::span<const uint8_t> der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Seconds since 1970 of an ASN.1 time; nothing when it is absent or unreadable.
inline std::optional<int64_t> unix_seconds(const ASN1_TIME* t) {
    struct tm parts{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) return std::nullopt;
    return static_cast<int64_t>(timegm(&parts));
}

// The certificate's DER encoding (the bytes it was parsed from).
inline Der x509_der(X509* x) {
    int len = i2d_X509(x, nullptr);
    if (len <= 0) return {};
    Der out(static_cast<size_t>(len));
    unsigned char* p = out.data();
    i2d_X509(x, &p);
    return out;
}

}  // namespace vantoro::tls::detail
