// Where this platform keeps its root certificates. SSL_CERT_FILE and
// SSL_CERT_DIR stand in for the system's own store when they are set.

#include <cstdlib>

#include "vantoro/tls/root_store.hpp"

namespace vantoro::tls {

RootSources RootSources::from_environment() {
    RootSources s;
    if (const char* file = std::getenv("SSL_CERT_FILE")) s.cert_file = file;
    if (const char* dir = std::getenv("SSL_CERT_DIR")) s.cert_dir = dir;
    s.bundle_files = {
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem",
        "/etc/ssl/cert.pem",
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    };
    s.fallback_folders = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
    s.system_bundle = "/etc/ssl/certs/ca-certificates.crt";
    s.system_folder = "/etc/ssl/certs";
    return s;
}

}  // namespace vantoro::tls
