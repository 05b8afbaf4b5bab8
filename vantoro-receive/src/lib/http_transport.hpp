#pragma once
// The HTTP/1.1 machinery under an HttpsClient, on libcurl: one transfer at a
// time per pair of handles, pairs kept for their open connections, and the
// trust configuration installed on every new TLS context.

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/https_client.hpp"
#include "vantoro/tls/client_config.hpp"

namespace vantoro::receive {

// One multi handle with its easy handle: the multi handle keeps the open
// connections, so a pair reused keeps its connection alive.
struct CurlHandles {
    CurlHandles(std::shared_ptr<const tls::TlsClientConfig> config, std::string_view tls_host);
    ~CurlHandles();
    CurlHandles(const CurlHandles&) = delete;
    CurlHandles& operator=(const CurlHandles&) = delete;

    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    tls::ServerCheck check;
};

class HttpTransport : public std::enable_shared_from_this<HttpTransport> {
  public:
    static Result<std::shared_ptr<HttpTransport>> create(
        std::string user_agent, std::shared_ptr<const tls::TlsClientConfig> config,
        const std::string& address);

    HttpTransport(std::string user_agent, std::shared_ptr<const tls::TlsClientConfig> config,
                  std::string tls_host);

    Result<Answer> send(Request request);

    // Pairs of handles: taken for one exchange, given back when it ended
    // cleanly so the next one can reuse the connection.
    std::unique_ptr<CurlHandles> take();
    void give_back(std::unique_ptr<CurlHandles> handles);

    const std::string& user_agent() const { return user_agent_; }

  private:
    // One idle connection for each lane one transfer can have.
    static constexpr size_t kMaxIdle = engine::kMostLanes;
    std::string user_agent_;
    std::shared_ptr<const tls::TlsClientConfig> config_;
    std::string tls_host_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<CurlHandles>> idle_;
};

}  // namespace vantoro::receive
