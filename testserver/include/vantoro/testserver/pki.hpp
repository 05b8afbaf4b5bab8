#pragma once
// Test certificates, made with the openssl command-line tool in a scratch
// folder: authorities, server certificates signed by them, self-signed server
// certificates, with chosen names and validity periods.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vantoro/util/error.hpp"

namespace vantoro::testserver {

struct CertFiles {
    std::filesystem::path cert;  // PEM
    std::filesystem::path key;   // PEM
    std::vector<uint8_t> der;    // the certificate's DER bytes
};

struct CertOptions {
    std::string common_name = "localhost";
    // subjectAltName entries; clear them for an authority.
    std::vector<std::string> alt_names = {"IP:127.0.0.1", "DNS:localhost"};
    bool authority = false;
    // A second basicConstraints extension (cA true) beside the first.
    bool twin_basic_constraints = false;
    std::chrono::system_clock::time_point not_before =
        std::chrono::system_clock::now() - std::chrono::hours(1);
    std::chrono::system_clock::time_point not_after =
        std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
    const CertFiles* issuer = nullptr;  // self-signed when null
};

class TestPki {
  public:
    // A fresh scratch folder under the system's temporary folder.
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // Makes a key and certificate named `name` in the folder.
    Result<CertFiles> issue(const std::string& name, const CertOptions& options);

    // An authority named `authority_name` ("ca") and a loopback server
    // certificate it signed ("server").
    struct ServerCerts {
        CertFiles authority;
        CertFiles server;
    };
    Result<ServerCerts> issue_server(const std::string& authority_name,
                                     CertOptions server_options = {});

    const std::filesystem::path& folder() const { return folder_; }

  private:
    Result<void> openssl(const std::vector<std::string>& args);
    std::filesystem::path folder_;
};

}  // namespace vantoro::testserver
