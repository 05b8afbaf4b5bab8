#pragma once
// The blocking HTTPS client for one transfer server: its base address, the
// identification text it sends, the trust it was built with, and the small
// operations every caller builds its requests with.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/util/error.hpp"
#include "vantoro/util/json_value.hpp"
#include "vantoro/version/identity.hpp"

namespace vantoro::receive {

class HttpTransport;
class Exchange;

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Connection settings every client gets.
inline constexpr Millis kConnectTimeout{20'000};
inline constexpr Millis kDefaultRequestTimeout{120'000};
inline constexpr int kMaxRedirects = 10;

struct HttpsClient {
    std::string address;  // "https://host[:port]", no path
    std::string host;     // the address without "https://", as sentences name the server
    std::optional<version::ClientIdentity> identity;
    std::shared_ptr<HttpTransport> http;  // shared by copies; usable from several threads
};

// A client for the server at `address` that names itself with `identification`.
// Fails with "{address} is not a server address" or "could not set up HTTPS".
Result<HttpsClient> https_client(std::string_view address, std::string_view identification);
// The same with this program's own identification text.
Result<HttpsClient> https_client(std::string_view address);
// The client for a ticket's server (its HTTPS address) with this program's
// identification text: how every caller that asks a ticket's server makes one.
Result<HttpsClient> ticket_client(const engine::Ticket& ticket);

// A body read piece by piece while it is sent, so a large one never sits in
// memory: `read` fills up to out.size() bytes from `offset` of the body (0 is
// the end). A failure ends the request with that error.
struct BodyStream {
    uint64_t length = 0;
    std::function<Result<size_t>(uint64_t offset, std::span<uint8_t> out)> read;
};

// A request under construction. It holds the first error met while it was
// built; later operations leave such a request alone and sending it fails with
// that error.
class Request {
  public:
    Request() = default;

    const std::optional<Error>& error() const { return error_; }
    const std::string& method() const { return method_; }
    // The URL as it will be sent.
    const std::string& url() const { return url_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    const std::string& body() const { return body_; }
    std::optional<Millis> timeout() const { return timeout_; }
    std::optional<Millis> connect_timeout() const { return connect_timeout_; }
    const std::optional<BodyStream>& stream() const { return stream_; }

  private:
    friend Request build_request(const HttpsClient&, std::string_view, std::string_view);
    friend void set_header(Request&, std::string_view, std::string_view);
    friend void set_query(Request&, std::string_view, std::string_view);
    friend void set_body(Request&, std::string);
    friend void set_json_body(Request&, const json::Value&);
    friend void set_json_body(Request&, std::string);
    friend void set_timeout(Request&, Millis);
    friend void set_connect_timeout(Request&, Millis);
    friend void set_streamed_body(Request&, BodyStream);
    friend class HttpTransport;

    void fail(Error e) {
        if (!error_) error_ = std::move(e);
    }
    bool has_header(std::string_view name) const;

    std::optional<Error> error_;
    std::string method_;
    std::string url_;  // as the URL parser wrote it back, plus query pairs added
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    std::optional<BodyStream> stream_;
    std::optional<Millis> timeout_;
    std::optional<Millis> connect_timeout_;
};

// A request with `method` for an absolute URL (the client's address followed
// by an API path). A URL that does not parse or has no host makes the request
// hold an error.
Request build_request(const HttpsClient& client, std::string_view method, std::string_view url);

// Adds a header. Values may hold tab, visible ASCII with space and bytes
// 0x80..0xFF; anything else makes the request hold an error.
void set_header(Request& r, std::string_view name, std::string_view value);
// x-vantoro-ticket: the ticket text.
void set_ticket_header(Request& r, std::string_view ticket);
// x-vantoro-lane: a lane id in decimal.
void set_lane_header(Request& r, uint64_t lane);
// One of the program's own headers (x-vantoro-upload, x-vantoro-source).
void set_named_header(Request& r, std::string_view name, std::string_view value);
// Range or Content-Range with a value the caller formatted.
void set_range_header(Request& r, std::string_view name, std::string_view value);
// Appends key=value, form-encoded, to the URL's query.
void set_query(Request& r, std::string_view key, std::string_view value);
// The value's compact JSON, every object's keys in byte order, as the body;
// Content-Type application/json unless
// the request has a Content-Type already.
void set_json_body(Request& r, const json::Value& value);
// The same with JSON text the caller wrote.
void set_json_body(Request& r, std::string json_text);
// Raw bytes as the body.
void set_body(Request& r, std::string bytes);
// A body sent from its source as it goes (replaces any body in hand).
void set_streamed_body(Request& r, BodyStream stream);
// The request's own time-out for getting its answer (default 120 s).
void set_timeout(Request& r, Millis timeout);
// The request's own limit for making a connection (default 20 s); it counts
// within the request's time-out, never beyond it.
void set_connect_timeout(Request& r, Millis timeout);

// An answer whose status line and headers have arrived; the body is read on
// demand. Dropping an answer before its body was read closes its connection.
class Answer {
  public:
    Answer(Answer&&) noexcept;
    Answer& operator=(Answer&&) noexcept;
    ~Answer();

    uint16_t status() const;
    // The first header of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& headers() const;
    // The time-out of the request this answers.
    Millis timeout() const;

    // Up to out.size() body bytes; 0 at the end of the body. Waits until the
    // deadline at most (none: as long as the body takes); a deadline that
    // passes is a time-out error.
    Result<size_t> read_some(std::span<uint8_t> out, std::optional<Clock::time_point> deadline);
    // The whole body, which must arrive within `within` counted from now.
    Result<std::string> read_body(std::optional<Millis> within);
    // The whole body within the request's time-out, counted from now.
    Result<std::string> read_body() { return read_body(timeout()); }

  private:
    friend class HttpTransport;
    explicit Answer(std::unique_ptr<Exchange> exchange);
    std::unique_ptr<Exchange> exchange_;
};

// Sends the request and waits for the answer's status and headers within the
// request's time-out. Redirects are followed only to https on the same host
// and port (at most 10 in a row); any other redirect is returned as the answer
// it is. A failure to get an answer is a transport error: hand it to
// describe_transport_error.
Result<Answer> send(const HttpsClient& client, Request request);

// Marks a transport failure that was a time-out (connect, TLS handshake, or
// the wait for an answer or its body).
struct TimedOut {};

}  // namespace vantoro::receive
