#include "vantoro/tls/client_config.hpp"

#include <openssl/x509_vfy.h>

#include <mutex>

#include "vantoro/tls/added_certificates.hpp"
#include "vantoro/tls/root_store.hpp"

namespace vantoro::tls {

namespace {

// Never destroyed: detached report, probe and job threads may still build
// clients while the process runs its exit handlers.
std::mutex& cache_lock() {
    static std::mutex& m = *new std::mutex;
    return m;
}
std::shared_ptr<const TlsClientConfig>& cached() {
    static auto& config = *new std::shared_ptr<const TlsClientConfig>;
    return config;
}

std::shared_ptr<const TlsClientConfig> build_config(std::vector<Der> added) {
    X509_STORE* store = X509_STORE_new();
    auto add = [&](X509* cert) { X509_STORE_add_cert(store, cert); };
    for (const auto& anchor : *root_store()) add(anchor.x509());
    for (const auto& anchor : builtin_roots()) add(anchor.x509());

    std::vector<Der> pinned;
    for (Der& der : added) {
        if (is_certificate_authority(der)) {
            // An authority the TLS library cannot take is dropped, not pinned.
            if (auto anchor = TrustAnchor::from_der(der)) add(anchor->x509());
        } else {
            pinned.push_back(std::move(der));
        }
    }
    // An intermediate authority the user added ends a path of its own, as a
    // root does.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    size_t anchors = static_cast<size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
    return std::make_shared<const TlsClientConfig>(store, std::move(pinned), anchors);
}

}  // namespace

TlsClientConfig::TlsClientConfig(X509_STORE* store, std::vector<Der> pinned, size_t anchors)
    : store_(store), pinned_(std::move(pinned)), anchors_(anchors) {}

TlsClientConfig::~TlsClientConfig() {
    X509_STORE_free(store_);
}

std::shared_ptr<const TlsClientConfig> tls_client_config() {
    std::lock_guard lock(cache_lock());
    if (!cached()) cached() = build_config(added_certificates());
    return cached();
}

namespace detail {
void drop_cached_client_config() {
    std::shared_ptr<const TlsClientConfig> old;
    std::lock_guard lock(cache_lock());
    old.swap(cached());
}
}  // namespace detail

}  // namespace vantoro::tls
