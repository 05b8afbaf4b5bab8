/*
 * Every test here runs against its own server. Setup issues an authority and a server certificate,
 * starts the server with that certificate and key, and registers the authority as an added
 * certificate. The client and the URL helpers read the server's address and port, so they work
 * only once setup has passed. Teardown stops the server and puts an empty list in place of the
 * registered one, so the next test starts without this authority.
 */
#pragma once
// A loopback HTTPS server with a certificate from a test authority that the
// user "added", and clients for it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "vantoro/receive/https_client.hpp"
#include "vantoro/testserver/https_server.hpp"
#include "vantoro/testserver/pki.hpp"
#include "vantoro/tls/added_certificates.hpp"

namespace vantoro::receive::testing {

using testserver::CertFiles;
using testserver::CertOptions;
using testserver::HttpsServer;
using testserver::Script;
using testserver::TestPki;

inline CertFiles must(Result<CertFiles> r) {
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied at once, because the pointer from getenv may not outlive the setenv below.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

  private:
    std::string name_;
    // Empty when the variable was not set before, which differs from a variable set to "": the
    // first is unset again, the second restored.
    std::optional<std::string> old_;
};

class HttpsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto certs = pki.issue_server("Vantoro Test CA");
        ASSERT_TRUE(certs) << certs.error().to_string();
        authority = certs->authority;
        leaf = certs->server;
        auto started = HttpsServer::start(leaf.cert, leaf.key);
        ASSERT_TRUE(started) << started.error().to_string();
        server = std::move(*started);
        tls::set_added_certificates({authority.der});
    }
    void TearDown() override {
        // Teardown also runs after a setup that failed before the server started, so the pointer
        // may be null.
        if (server) server->stop();
        tls::set_added_certificates({});
    }

    HttpsClient client() const {
        auto c = https_client(server->address());
        EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
        return *c;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
    std::string url(const std::string& path) const { return server->address() + path; }

    TestPki pki;
    CertFiles authority;
    CertFiles leaf;
    std::unique_ptr<HttpsServer> server;
};

}  // namespace vantoro::receive::testing
