#pragma once
// The one TLS client configuration every HTTPS connection uses: the root set
// (system roots, built-in public roots, the user's added authorities), the
// user's other added certificates accepted as exact server certificates, and
// the fixed protocol versions, suites, groups and signature schemes.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/tls/certificate.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_st X509_STORE;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace vantoro::tls {

class TlsClientConfig {
  public:
    TlsClientConfig(X509_STORE* store, std::vector<Der> pinned, size_t anchors);
    ~TlsClientConfig();
    TlsClientConfig(const TlsClientConfig&) = delete;
    TlsClientConfig& operator=(const TlsClientConfig&) = delete;

    X509_STORE* store() const { return store_; }
    // Added certificates that are not authorities, accepted as a server's
    // certificate when their bytes equal it.
    const std::vector<Der>& pinned() const { return pinned_; }
    size_t anchor_count() const { return anchors_; }

  private:
    X509_STORE* store_;
    std::vector<Der> pinned_;
    size_t anchors_;
};

// The cached configuration, built on first use and again after the added
// certificates change. Never fails. Callers keep what they were given.
std::shared_ptr<const TlsClientConfig> tls_client_config();

// Why a server's certificate was refused.
enum class CertificateError {
    None,
    UnknownIssuer,  // no path to a root, and not an added certificate
    NameMismatch,
    NotValidYet,
    Expired,
    BadEncoding,
    Other,  // any other path-validation failure
};
const char* certificate_error_name(CertificateError e);

// The certificate check of the connections to one host. Installed on each new
// SSL_CTX; the object must outlive the connections made with it and serves one
// connection at a time.
class ServerCheck {
  public:
    // host: a DNS name, an IPv4 address, or an IPv6 address with or without
    // its brackets.
    ServerCheck(std::shared_ptr<const TlsClientConfig> config, std::string_view host);

    // Sets protocol versions, suites, groups, signature schemes, the root store
    // and the check on a fresh context. False when the TLS library refused.
    bool install(SSL_CTX* ctx);

    // The outcome of the last check made by this object.
    CertificateError last_error() const { return last_error_; }
    // The TLS library's own text of that outcome (empty when accepted).
    const std::string& last_detail() const { return last_detail_; }

  private:
    static int verify_entry(X509_STORE_CTX* ctx, void* self);
    int verify(X509_STORE_CTX* ctx);

    std::shared_ptr<const TlsClientConfig> config_;
    std::string host_;
    bool host_is_ip_ = false;
    CertificateError last_error_ = CertificateError::None;
    std::string last_detail_;
};

namespace detail {
// Empties the cached configuration (used when the added list changes).
void drop_cached_client_config();
}  // namespace detail

}  // namespace vantoro::tls
