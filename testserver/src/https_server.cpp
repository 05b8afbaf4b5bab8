/*
 * Answers HTTPS requests from the library's worker threads with what a test has set up, and logs
 * each request. Every method ends in Impl::handle, which tells the watchers, then picks one source
 * for the answer: a queued fault, else a route, else a script for the exact path, a responder, the
 * built-in version answer or a 404. One mutex guards the tables and the log, and callbacks run
 * outside it. The test may therefore change the tables while requests are under way.
 */
#include "vantoro/testserver/https_server.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "vantoro/testserver/version_answer.hpp"
#include "vantoro/util/ascii.hpp"

namespace vantoro::testserver {

std::string default_version_answer() {
    return version_answer(every_capability());
}

// Names match without regard to ASCII case; of repeated headers the first one is returned.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (equals_ignoring_ascii_case(n, name)) return v;
    }
    return std::nullopt;
}

// The library's handlers keep a plain pointer to this object, so it has to stay at one address
// until the server thread is joined.
struct HttpsServer::Impl {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    uint16_t port = 0;
    // Set by stop() and polled in pause() by handler threads, hence atomic.
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    // Looked up by exact path and kept, so a script answers every later request until it is
    // replaced.
    std::map<std::string, Script> scripts;
    // Each entry serves one request to its exact path, in the order queued.
    std::map<std::string, std::deque<Script>> faults;
    // Keyed by path prefix. A map sorts a prefix before its extensions, so "/api/" comes before
    // "/api/v1/", which lets the last match in handle() be the longest.
    std::map<std::string, RouteHandler> routes;
    std::vector<Responder> responders;
    std::vector<RequestWatcher> watchers;
    std::vector<ReceivedRequest> log;

    // Sleeps up to `d`, waking early when the server stops; false then.
    bool pause(std::chrono::milliseconds d) {
        auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            if (stopping) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !stopping;
    }

    // `reader` is set for POST, PUT and PATCH, whose bodies have not been read yet, and null for
    // the other methods.
    void handle(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader = nullptr) {
        ReceivedRequest r;
        r.method = req.method;
        r.version = req.version;
        r.target = req.target;
        r.path = req.path;
        r.peer_port = static_cast<uint16_t>(req.remote_port);
        // The query is what follows the first question mark: "/a?x=1" gives "x=1". Without one it
        // keeps its default.
        size_t q = req.target.find('?');
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [n, v] : req.headers) {
            // The library adds the peer's address as a header of its own.
            if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" ||
                n == "LOCAL_PORT") {
                continue;
            }
            r.headers.emplace_back(n, v);
        }
        r.body = req.body;
        std::vector<RequestWatcher> watching;
        {
            // The watchers are copied out because the mutex is not recursive: one that calls
            // script() or requests() on this server would otherwise deadlock. They run before a
            // streamed body is read, so they do not see it.
            std::lock_guard lock(mutex);
            watching = watchers;
        }
        for (const auto& w : watching) w(r);

        Script s;
        RouteHandler route;
        bool faulted = false;
        {
            std::lock_guard lock(mutex);
            // A fault goes before any route. It is popped under the lock, so two requests at once
            // cannot both take it, and `route` stays empty, which sends the request down the
            // scripted path below.
            auto fault = faults.find(req.path);
            if (fault != faults.end() && !fault->second.empty()) {
                s = std::move(fault->second.front());
                fault->second.pop_front();
                faulted = true;
            } else {
                for (const auto& [prefix, handler] : routes) {
                    if (req.path.starts_with(prefix)) route = handler;  // longest last
                }
            }
        }
        // A route gets the reader itself, so its upload's body is missing from the log. A fault
        // with body_unread leaves the body on the connection.
        if (!route && reader != nullptr && !(faulted && s.body_unread)) {
            // Not streamed anywhere: the body belongs in the log.
            (*reader)([&](const char* data, size_t n) {
                r.body.append(data, n);
                return true;
            });
        }
        std::optional<Script> scripted;
        std::vector<Responder> asked;
        {
            std::lock_guard lock(mutex);
            // Logged before any answer is made, so a test whose client has its answer finds the
            // request in requests().
            log.push_back(r);
            auto it = scripts.find(req.path);
            if (it != scripts.end()) scripted = it->second;
            asked = responders;
        }
        if (!faulted && !route) {
            // A script for the path is already in `scripted` and keeps the responders from being
            // asked. Otherwise they are asked in the order added, until one returns a script.
            for (size_t i = 0; !scripted && i < asked.size(); ++i) scripted = asked[i](r);
            if (scripted) {
                s = std::move(*scripted);
            } else if (req.path == "/api/v1/version") {
                // Comes after scripts and responders, so a test can replace the version answer.
                s.body = default_version_answer();
            } else {
                s.status = 404;
                s.body = R"({"error":{"code":"not_found"}})";
            }
        }
        if (route) {
            route(req, res, reader);
            return;
        }
        // When the server stops during the delay, the handler gives up without filling in the
        // scripted answer.
        if (s.delay.count() > 0 && !pause(s.delay)) return;
        res.status = s.status;
        for (const auto& [n, v] : s.headers) res.set_header(n, v);
        if (!s.stall_after) {
            res.set_content(s.body, s.content_type);
            return;
        }
        // The announced length stays that of the whole body. With 100 bytes and stall_after 40,
        // the client is promised 100, gets 40 and waits for the rest; a stall_after of 200 is cut
        // to 100, so the whole body goes out before the stall.
        size_t sent = std::min(*s.stall_after, s.body.size());
        std::string body = s.body;
        res.set_content_provider(
            body.size(), s.content_type,
            [this, body, sent](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset < sent) sink.write(body.data() + offset, sent - offset);
                // Then nothing more until the server stops.
                while (pause(std::chrono::milliseconds(50))) {
                }
                // False cancels the answer, so the library does not ask for the remaining bytes.
                return false;
            });
    }
};

Result<std::unique_ptr<HttpsServer>> HttpsServer::start(
    const std::filesystem::path& cert, const std::filesystem::path& key, const std::string& host,
    std::chrono::seconds keep_alive, const std::string& tcp_congestion, uint16_t port) {
    // A client that goes away mid-answer must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    auto impl = std::make_unique<Impl>();
    impl->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!impl->server->is_valid()) return fail("the test server could not load its certificate");
    // Stays valid when `impl` moves into the HttpsServer, since only the owning pointer moves, not
    // the object.
    auto* raw = impl.get();
    auto handler = [raw](const httplib::Request& req, httplib::Response& res) {
        raw->handle(req, res);
    };
    auto& s = *impl->server;
    // Bodies reach handlers as streams, so a large upload is never held whole.
    auto streamed = [raw](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { raw->handle(req, res, &reader); };
    // Each method's pattern takes every path; the choice by path is made in handle().
    s.Get(".*", handler);
    s.Post(".*", streamed);
    s.Put(".*", streamed);
    s.Patch(".*", streamed);
    s.Delete(".*", handler);
    s.Options(".*", handler);
    s.set_keep_alive_timeout(static_cast<time_t>(keep_alive.count()));
    // Sixteen lanes of one transfer and a request beside them, each on a
    // connection it keeps for as long as it likes.
    s.new_task_queue = [] { return new httplib::ThreadPool(24); };
    s.set_keep_alive_max_count(size_t{1} << 30);
    // Answers go out at once; small ones would otherwise wait for the
    // client's delayed acknowledgement of the request.
    s.set_tcp_nodelay(true);
    if (!tcp_congestion.empty()) {
        // Refused names fail here, not silently on every connection.
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool known =
            probe >= 0 && ::setsockopt(probe, IPPROTO_TCP, TCP_CONGESTION, tcp_congestion.data(),
                                       static_cast<socklen_t>(tcp_congestion.size())) == 0;
        if (probe >= 0) ::close(probe);
        if (!known) return fail("the congestion control " + tcp_congestion + " is not available");
        s.set_socket_options([tcp_congestion](socket_t sock) {
            // A callback set here replaces the library's default one, so the defaults are applied
            // first and the congestion control is added to them.
            httplib::default_socket_options(sock);
            (void)::setsockopt(sock, IPPROTO_TCP, TCP_CONGESTION, tcp_congestion.data(),
                               static_cast<socklen_t>(tcp_congestion.size()));
        });
    }
    // Port 0 lets the system choose. The two calls report differently, one a port number and the
    // other a bool, so both are brought to one form in which zero or less means failure.
    const int bound =
        port == 0 ? s.bind_to_any_port(host) : (s.bind_to_port(host, port) ? port : 0);
    if (bound <= 0) return fail("the test server could not listen on " + host);
    impl->port = static_cast<uint16_t>(bound);
    // Binding came first, so the port number is known before this thread starts. The call blocks
    // there until stop().
    impl->thread = std::thread([raw] { raw->server->listen_after_bind(); });
    // stop() only reaches a server that is already listening.
    while (!raw->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpsServer::~HttpsServer() {
    stop();
}

// The flag is set first so that handlers waiting in pause() return; a stalled answer would
// otherwise hold up the join for good. Once joined the thread is no longer joinable, so a second
// call, such as the destructor's after an explicit stop, does nothing.
void HttpsServer::stop() {
    if (!impl_ || !impl_->thread.joinable()) return;
    impl_->stopping = true;
    impl_->server->stop();
    impl_->thread.join();
}

uint16_t HttpsServer::port() const {
    return impl_->port;
}

std::string HttpsServer::address(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(impl_->port);
}

void HttpsServer::script(const std::string& path, Script script) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[path] = std::move(script);
}

// Adding a prefix again replaces its handler. Requests already past the lookup finish with the
// copy they took.
void HttpsServer::add_route(const std::string& prefix, RouteHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[prefix] = std::move(handler);
}

void HttpsServer::queue_fault(const std::string& path, Script script) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults[path].push_back(std::move(script));
}

void HttpsServer::watch(RequestWatcher watcher) {
    std::lock_guard lock(impl_->mutex);
    impl_->watchers.push_back(std::move(watcher));
}

void HttpsServer::add_responder(Responder responder) {
    std::lock_guard lock(impl_->mutex);
    impl_->responders.push_back(std::move(responder));
}

// Returns a copy made under the lock, so the caller can walk it while further requests are logged.
std::vector<ReceivedRequest> HttpsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

}  // namespace vantoro::testserver
