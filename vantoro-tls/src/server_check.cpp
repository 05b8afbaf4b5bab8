/*
 * Sets up a client context and decides, during each handshake, whether the server's certificate is
 * accepted. install fixes the protocol settings and registers verify_entry, which OpenSSL then
 * calls in place of its own chain check and which forwards to verify. verify first runs normal
 * path validation with the host name attached; only when no path to a root is found does it
 * compare the server's certificate with the pinned ones from the shared configuration. The outcome
 * stays in last_error_ and last_detail_ until the next handshake overwrites it, so read it before
 * reusing the object.
 */
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "openssl_util.hpp"
#include "vantoro/tls/client_config.hpp"

namespace vantoro::tls {

namespace {

// TLS 1.3 suites, then the TLS 1.2 ones, in order of preference.
constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
// Kept apart from the TLS 1.3 list because OpenSSL takes the two through different calls. Each
// suite here uses an ephemeral key exchange and an authenticated cipher.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
// The rsa_pkcs1 entries serve TLS 1.2 handshakes and certificate signatures; TLS 1.3 does not
// allow them for handshake signatures.
constexpr const char* kSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:"
    "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
    "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

// Path-validation outcomes that mean "no path to a trusted root": only these
// let an added certificate stand in for the chain.
bool unknown_issuer(int err) {
    switch (err) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
            return true;
        default:
            return false;
    }
}

// Asks unknown_issuer first, so the errors reported as UnknownIssuer are exactly those that let
// verify try the pinned certificates.
CertificateError classify(int err) {
    if (unknown_issuer(err)) return CertificateError::UnknownIssuer;
    switch (err) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return CertificateError::NameMismatch;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return CertificateError::NotValidYet;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return CertificateError::Expired;
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return CertificateError::BadEncoding;
        default:
            return CertificateError::Other;
    }
}

}  // namespace

const char* certificate_error_name(CertificateError e) {
    switch (e) {
        case CertificateError::None:
            return "None";
        case CertificateError::UnknownIssuer:
            return "UnknownIssuer";
        case CertificateError::NameMismatch:
            return "NameMismatch";
        case CertificateError::NotValidYet:
            return "NotValidYet";
        case CertificateError::Expired:
            return "Expired";
        case CertificateError::BadEncoding:
            return "BadEncoding";
        case CertificateError::Other:
            return "Other";
    }
    // Reached only by a value outside the enumerators.
    return "Other";
}

ServerCheck::ServerCheck(std::shared_ptr<const TlsClientConfig> config, std::string_view host)
    : config_(std::move(config)) {
    // "[::1]" becomes "::1", since a2i_IPADDRESS does not accept brackets. The size test keeps
    // front() and back() off an empty host.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    host_ = std::string(host);
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host_.c_str());
    host_is_ip_ = ip != nullptr;
    ASN1_OCTET_STRING_free(ip);
}

bool ServerCheck::install(SSL_CTX* ctx) {
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_ciphersuites(ctx, kTls13Suites) == 1 &&
              SSL_CTX_set_cipher_list(ctx, kTls12Suites) == 1 &&
              SSL_CTX_set1_groups_list(ctx, kGroups) == 1 &&
              SSL_CTX_set1_sigalgs_list(ctx, kSignatureSchemes) == 1;
    // At this point neither the root store nor the check is in place, so a context must not be
    // used after a false return.
    if (!ok) return false;
    // Security level 2: RSA keys of 2048 bits or more, no SHA-1 signatures.
    SSL_CTX_set_security_level(ctx, 2);
    // The context takes its own reference to the store, which stays shared with the other users of
    // the configuration.
    SSL_CTX_set1_cert_store(ctx, config_->store());
    // Without SSL_VERIFY_PEER a client handshake would go on even when verify returns 0.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &ServerCheck::verify_entry, this);
    return true;
}

// OpenSSL takes a plain function pointer, so the object travels as the argument registered in
// install.
int ServerCheck::verify_entry(X509_STORE_CTX* ctx, void* self) {
    return static_cast<ServerCheck*>(self)->verify(ctx);
}

int ServerCheck::verify(X509_STORE_CTX* ctx) {
    last_error_ = CertificateError::None;
    last_detail_.clear();
    // Records the error in the context as well, where OpenSSL reads the connection's verify
    // result, and returns the 0 that makes the handshake fail.
    auto refuse = [&](int err) {
        X509_STORE_CTX_set_error(ctx, err);
        last_error_ = classify(err);
        last_detail_ = X509_verify_cert_error_string(err);
        return 0;
    };

    // These parameters belong to this one check, so the host set here does not leak into the
    // shared store. They must be set before X509_verify_cert, which does the name check.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    if (host_is_ip_) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(param, host_.c_str(), host_.size());
        // Refuses patterns such as "w*.example.com"; "*.example.com" still matches.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);

    if (X509_verify_cert(ctx) == 1) return 1;
    int err = X509_STORE_CTX_get_error(ctx);
    // An expired chain or a wrong name is refused at once, even when the certificate is pinned.
    if (!unknown_issuer(err)) return refuse(err);

    // No path to a root: the server may still be reached when its own
    // certificate is, byte for byte, one the user added. Only the name and the
    // validity period are checked then; the chain and signatures are not.
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (leaf == nullptr) return refuse(err);
    Der leaf_der = detail::x509_der(leaf);
    const auto& pinned = config_->pinned();
    // The whole encoding must be equal, so an added entry with extra bytes after its certificate
    // never matches.
    if (std::find(pinned.begin(), pinned.end(), leaf_der) == pinned.end()) return refuse(err);

    // Path validation may have stopped at the missing issuer before it looked at the name or the
    // dates, so both are checked here.
    int name_ok = host_is_ip_ ? X509_check_ip_asc(leaf, host_.c_str(), 0)
                              : X509_check_host(leaf, host_.c_str(), host_.size(),
                                                X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    // The check functions return 0 for no match and a negative value for a failure; both are
    // refused.
    if (name_ok != 1) {
        return refuse(host_is_ip_ ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
    }

    auto not_before = detail::unix_seconds(X509_get0_notBefore(leaf));
    auto not_after = detail::unix_seconds(X509_get0_notAfter(leaf));
    if (!not_before) return refuse(X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD);
    if (!not_after) return refuse(X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD);
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Both ends of the period are inclusive: with a notAfter of 1000, second 1000 is accepted and
    // 1001 is refused.
    if (now < *not_before) return refuse(X509_V_ERR_CERT_NOT_YET_VALID);
    if (now > *not_after) return refuse(X509_V_ERR_CERT_HAS_EXPIRED);

    // Clears the unknown-issuer error left by X509_verify_cert; otherwise the connection's verify
    // result would still show it although the certificate was accepted.
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
}

}  // namespace vantoro::tls
