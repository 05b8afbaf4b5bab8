#pragma once
// The test server's HTTPS side: TLS on loopback with a certificate the test
// chose, the version answer with its capabilities, and answers a test scripts
// per path (status, body, headers, a delay before the answer, a body that
// stalls), with a log of every request received.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantoro/util/error.hpp"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace vantoro::testserver {

// The handler of every request under a path prefix. The request's body has
// not been read: a handler reads it through the reader (a GET has none).
using RouteHandler =
    std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader*)>;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Script {
    uint16_t status = 200;
    std::string body{};
    std::string content_type = "application/json";
    Headers headers{};
    // Waits this long before answering.
    std::chrono::milliseconds delay{0};
    // Sends the headers (with the whole body's length) and this many body
    // bytes, then stalls until the server stops.
    std::optional<size_t> stall_after{};
    // Answers a queued fault without reading the request's body, as a
    // server may before the client has sent all of it.
    bool body_unread = false;
};

struct ReceivedRequest {
    std::string method;
    std::string version;  // "HTTP/1.1"
    std::string target;   // path and query as sent
    std::string path;
    std::string query;  // raw, without the "?"
    Headers headers;
    std::string body;
    uint16_t peer_port = 0;  // tells the client's connections apart

    // The first header of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
};

// A stateful part of the server (the receive portal): the answer to a request
// it serves, none for a request it does not.
using Responder = std::function<std::optional<Script>(const ReceivedRequest&)>;

// Sees a request as it arrives (its body not yet read), on the thread that
// will answer it; the answer waits until it returns.
using RequestWatcher = std::function<void(const ReceivedRequest&)>;

// The version answer a fresh server gives: a current version, minimums and
// every capability word.
std::string default_version_answer();

class HttpsServer {
  public:
    // Listens on `host` (127.0.0.1 or ::1) at `port` (0: a free one), serving
    // with the certificate (chain) and key in the given PEM files. A connection idle
    // for `keep_alive` is closed; short, so idle connections of clients a
    // test dropped do not hold the server's threads for long. A congestion
    // control named (as the kernel names it: "cubic", "bbr") is set on the
    // listening socket, which its connections take over; empty keeps the
    // system's.
    static Result<std::unique_ptr<HttpsServer>> start(
        const std::filesystem::path& cert, const std::filesystem::path& key,
        const std::string& host = "127.0.0.1",
        std::chrono::seconds keep_alive = std::chrono::seconds(2),
        const std::string& tcp_congestion = "", uint16_t port = 0);
    ~HttpsServer();

    uint16_t port() const;
    // "https://<host>:<port>", the host as given ("127.0.0.1", "localhost", "[::1]").
    std::string address(const std::string& host = "127.0.0.1") const;

    // What requests for this path are answered with from now on.
    void script(const std::string& path, Script script);
    std::vector<ReceivedRequest> requests() const;
    // Asked, in the order added, for requests no script answers.
    void add_responder(Responder responder);

    // Requests whose path starts with `prefix` go to the handler (the longest
    // prefix wins). Their bodies are not logged.
    void add_route(const std::string& prefix, RouteHandler handler);
    // Answers the next request for this path with the script, once, before
    // any route or standing script; several queue up in order.
    void queue_fault(const std::string& path, Script script);
    // Shown every request before anything answers it, in the order added.
    void watch(RequestWatcher watcher);

    void stop();

    struct Impl;

  private:
    explicit HttpsServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantoro::testserver
