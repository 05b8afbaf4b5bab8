/*
 * Carries one request through to its answer, deciding here whether each redirect is followed.
 * HttpTransport::send takes a pair of handles, wraps it in an Exchange, waits for the headers,
 * then either hands that exchange out inside the Answer or goes round again with a new URL. Pairs
 * come from the idle list, guarded by the mutex, or are made afresh when it is empty. Since send
 * calls shared_from_this, a transport must be owned by a shared_ptr, as create arranges.
 */
#include "http_transport.hpp"

#include <algorithm>
#include <cerrno>

#include "exchange.hpp"
#include "vantoro/receive/global_init.hpp"
#include "vantoro/util/ascii.hpp"

namespace vantoro::receive {

// Callers racing on the first call wait until curl_global_init has returned; later calls do
// nothing.
void https_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// Scheme, host (lower case) and port of a URL, the port filled in when the
// URL leaves it out.
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

// libcurl allocates the text, so it is copied and then released with curl_free. A part the URL
// lacks gives nullopt, which allowed_redirect uses to detect a user name.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

std::optional<Origin> origin_of(CURLU* u) {
    auto scheme = url_part(u, CURLUPART_SCHEME);
    auto host = url_part(u, CURLUPART_HOST);
    auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return Origin{ascii_lowercase(*scheme), ascii_lowercase(*host), *port};
}

struct UrlPtr {
    CURLU* u;
    explicit UrlPtr(CURLU* p) : u(p) {}
    ~UrlPtr() { curl_url_cleanup(u); }
};

// Where a redirect from `current` to `location` leads, when it may be
// followed: https on the same host and port only, so the headers that carry a
// ticket's secret or an upload token never reach another server or plain http.
std::optional<std::string> allowed_redirect(const std::string& current,
                                            const std::string& location) {
    UrlPtr base(curl_url());
    if (curl_url_set(base.u, CURLUPART_URL, current.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto from = origin_of(base.u);
    UrlPtr next(curl_url_dup(base.u));
    if (curl_url_set(next.u, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto to = origin_of(next.u);
    // Because both origins must be equal, asking https of the target asks it of the current URL
    // too.
    if (!from || !to || to->scheme != "https" || !(*from == *to)) return std::nullopt;
    if (url_part(next.u, CURLUPART_USER)) return std::nullopt;
    auto url = url_part(next.u, CURLUPART_URL);
    return url;
}

bool is_redirect(uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

CurlHandles::CurlHandles(std::shared_ptr<const tls::TlsClientConfig> config,
                         std::string_view tls_host)
    : multi(curl_multi_init()), easy(curl_easy_init()), check(std::move(config), tls_host) {}

// The easy handle is cleaned up before the multi handle, as libcurl asks. Either is null when its
// creation failed.
CurlHandles::~CurlHandles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
}

Result<std::shared_ptr<HttpTransport>> HttpTransport::create(
    std::string user_agent, std::shared_ptr<const tls::TlsClientConfig> config,
    const std::string& address) {
    https_global_init();
    if (!config) return fail("no TLS configuration");
    // The host name the server's certificate must carry.
    UrlPtr u(curl_url());
    std::string tls_host = address.substr(std::min<size_t>(8, address.size()));
    if (u.u != nullptr && curl_url_set(u.u, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK) {
        if (auto host = url_part(u.u, CURLUPART_HOST)) tls_host = *host;
    }
    auto transport =
        std::make_shared<HttpTransport>(std::move(user_agent), std::move(config), tls_host);
    // Prove the handles can be made before the client is handed out.
    auto probe = transport->take();
    if (probe->multi == nullptr || probe->easy == nullptr) {
        return fail("the HTTP library could not start");
    }
    // The probe becomes the first idle pair, ready for the first send.
    transport->give_back(std::move(probe));
    return transport;
}

HttpTransport::HttpTransport(std::string user_agent,
                             std::shared_ptr<const tls::TlsClientConfig> config,
                             std::string tls_host)
    : user_agent_(std::move(user_agent)),
      config_(std::move(config)),
      tls_host_(std::move(tls_host)) {}

// Hands out the pair returned last. A new pair is made outside the lock and may hold null handles,
// so callers check both before use.
std::unique_ptr<CurlHandles> HttpTransport::take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto h = std::move(idle_.back());
            idle_.pop_back();
            return h;
        }
    }
    return std::make_unique<CurlHandles>(config_, tls_host_);
}

// When the list is full, the pair is destroyed with the parameter, which closes its connection.
void HttpTransport::give_back(std::unique_ptr<CurlHandles> handles) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(handles));
}

Result<Answer> HttpTransport::send(Request request) {
    Millis timeout = request.timeout().value_or(kDefaultRequestTimeout);
    const Millis connect_timeout = request.connect_timeout().value_or(kConnectTimeout);
    // Fixed once before the loop, so redirects share the time for headers instead of each starting
    // it anew.
    Clock::time_point deadline = Clock::now() + timeout;
    std::string method = request.method();
    std::string url = request.url();
    auto headers = request.headers();
    // Shared with each exchange, which may still be sending it after its
    // answer has come back.
    auto body = std::make_shared<const std::string>(std::move(request.body_));
    std::optional<BodyStream> stream = std::move(request.stream_);
    bool has_body = !body->empty() || (method != "GET" && method != "HEAD" && method != "DELETE");

    for (int hop = 0;; ++hop) {
        auto handles = take();
        if (handles->multi == nullptr || handles->easy == nullptr) {
            return fail("the HTTP library could not start");
        }
        auto exchange = std::make_unique<Exchange>(shared_from_this(), std::move(handles), timeout);
        VT_TRY(exchange->start(method, url, headers, has_body ? body : nullptr,
                               has_body ? stream : std::nullopt, connect_timeout));
        VT_TRY(exchange->wait_headers(deadline));

        uint16_t status = exchange->status();
        auto location = exchange->header("Location");
        if (!is_redirect(status) || !location) return Answer(std::move(exchange));
        auto next = allowed_redirect(url, *location);
        if (!next) return Answer(std::move(exchange));  // not followed: the caller sees the 3xx
        // hop is 0 for the first request, so exactly kMaxRedirects redirects are followed and the
        // next one fails.
        if (hop + 1 > kMaxRedirects) return fail("too many redirects");

        url = *next;
        // A 303 turns every method but HEAD into GET, while 301 and 302 do so only for POST. A PUT
        // answered with 302, or a POST answered with 307, is repeated with its method and body.
        bool to_get = (status == 303 && method != "HEAD") ||
                      ((status == 301 || status == 302) && method == "POST");
        if (to_get) {
            method = "GET";
            body = std::make_shared<const std::string>();
            stream.reset();
            has_body = false;
            std::erase_if(headers, [](const auto& h) {
                return equals_ignoring_ascii_case(h.first, "Content-Type") ||
                       equals_ignoring_ascii_case(h.first, "Content-Range");
            });
        }
    }
}

}  // namespace vantoro::receive
