#pragma once
// One request on the wire and its answer, driven through libcurl's multi
// interface so that the body can be read after the headers, on demand, with
// deadlines of the reader's choosing.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "http_transport.hpp"

namespace vantoro::receive {

class Exchange {
  public:
    Exchange(std::shared_ptr<HttpTransport> owner, std::unique_ptr<CurlHandles> handles,
             Millis timeout);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Sets up the transfer; an error leaves nothing running. The exchange
    // keeps the body: a server may answer before it has all of it, and the
    // rest is still sent while the answer is read.
    Result<void> start(const std::string& method, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::shared_ptr<const std::string> body,
                       std::optional<BodyStream> stream = {},
                       Millis connect_timeout = kConnectTimeout);

    // Drives the transfer until the final status line and headers are in.
    Result<void> wait_headers(Clock::time_point deadline);

    Result<size_t> read_some(std::span<uint8_t> out, std::optional<Clock::time_point> deadline);

    uint16_t status() const { return status_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    std::optional<std::string> header(std::string_view name) const;
    Millis timeout() const { return timeout_; }

  private:
    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static size_t on_read(char* data, size_t size, size_t count, void* self);
    static int on_seek(void* self, curl_off_t offset, int origin);
    static CURLcode on_ssl_context(CURL* easy, void* ssl_ctx, void* self);

    // One step of the transfer without waiting; notes when it ended.
    Result<void> perform();
    // Runs the transfer until `ready` holds, the transfer ends, or the deadline.
    template <typename Ready>
    Result<void> drive(Ready ready, std::optional<Clock::time_point> deadline,
                       const char* timeout_text);
    // The error of a transfer that ended without success.
    Error transfer_error() const;

    std::shared_ptr<HttpTransport> owner_;
    std::unique_ptr<CurlHandles> handles_;
    Millis timeout_;
    curl_slist* header_list_ = nullptr;
    bool added_ = false;

    uint16_t status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
    bool headers_done_ = false;
    bool finished_ = false;
    CURLcode result_ = CURLE_OK;
    std::string received_;
    size_t consumed_ = 0;
    // The reader's buffer while a read waits: body bytes go straight into it
    // when nothing older is kept, so most of a body is copied once.
    std::span<uint8_t> direct_;
    size_t direct_filled_ = 0;
    bool paused_ = false;
    char error_buffer_[CURL_ERROR_SIZE] = {};
    // The request's body when it was given whole.
    std::shared_ptr<const std::string> body_;
    // A streamed request body, where it stands, and why reading it failed.
    std::optional<BodyStream> stream_;
    uint64_t stream_pos_ = 0;
    std::optional<Error> stream_error_;
};

}  // namespace vantoro::receive
