/*
 * Runs one HTTPS request on libcurl's multi interface, moving data only while the caller waits for
 * it. start configures and registers the transfer, wait_headers drives it until a final status and
 * its headers are in, and read_some then delivers the body piece by piece until it returns 0.
 * libcurl's callbacks run inside those calls and leave their results in the exchange's fields.
 * When the reader falls behind, the body is buffered up to a limit and the transfer is then
 * paused. Answer owns an exchange and adds a way to read the whole body.
 */
#include "exchange.hpp"

#include <algorithm>
#include <cstring>

#include "vantoro/util/ascii.hpp"

namespace vantoro::receive {

namespace {

// Body bytes held before the transfer pauses until the reader catches up.
constexpr size_t kBufferLimit = 4u << 20;

// What a streamed request body is asked for at a time.
constexpr long kStreamPiece = 1L << 20;

// Also strips the line ending, so the blank line that closes a header block becomes empty. The
// result is a view into the argument and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() &&
           (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// The TimedOut detail lets describe_transport_error recognise a time-out whatever the text says.
Error timed_out(const char* text) {
    return Error::with_detail(text, TimedOut{});
}

}  // namespace

Exchange::Exchange(std::shared_ptr<HttpTransport> owner, std::unique_ptr<CurlHandles> handles,
                   Millis timeout)
    : owner_(std::move(owner)), handles_(std::move(handles)), timeout_(timeout) {}

Exchange::~Exchange() {
    // The easy handle refers to the header list, so it leaves the multi handle before the list is
    // freed.
    if (added_) curl_multi_remove_handle(handles_->multi, handles_->easy);
    if (header_list_ != nullptr) curl_slist_free_all(header_list_);
    // Only a transfer that ran to its end leaves a connection worth keeping;
    // anything else was closed by the removal above and its handles go.
    if (finished_ && result_ == CURLE_OK && handles_) owner_->give_back(std::move(handles_));
}

// Nothing is sent yet: the first perform call does that. The body is kept in a member because
// CURLOPT_POSTFIELDS stores the pointer without copying the data.
Result<void> Exchange::start(const std::string& method, const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::shared_ptr<const std::string> body,
                             std::optional<BodyStream> stream, Millis connect_timeout) {
    body_ = std::move(body);
    stream_ = std::move(stream);
    stream_pos_ = 0;
    CURL* e = handles_->easy;
    // A reused handle still has its last settings, including a pointer to a header list that has
    // since been freed. The reset clears them but keeps open connections.
    curl_easy_reset(e);
    bool has_content_type = false;
    for (const auto& [name, value] : headers) {
        if (equals_ignoring_ascii_case(name, "Content-Type")) has_content_type = true;
        std::string line(name);
        // libcurl takes "Name:" as a request to drop the header, so an empty value has to be
        // written as "Name;" to be sent.
        line += value.empty() ? ";" : ": ";
        line += value;
        header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no form type for raw bodies.
    header_list_ = curl_slist_append(header_list_, "Expect:");
    if (body_ != nullptr && !has_content_type) {
        header_list_ = curl_slist_append(header_list_, "Content-Type:");
    }

    bool ok = true;
    // Gathers failures into one flag that is tested after the last option. curl_easy_setopt is
    // variadic, so values must arrive in exactly the type it expects, which is why the numbers are
    // written as long.
    auto set = [&](CURLoption option, auto value) {
        if (curl_easy_setopt(e, option, value) != CURLE_OK) ok = false;
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_USERAGENT, owner_->user_agent().c_str());
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Trust comes from our own store, installed on each new TLS context.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    set(CURLOPT_SSL_CTX_FUNCTION, &Exchange::on_ssl_context);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(handles_.get()));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_ERRORBUFFER, error_buffer_);
    set(CURLOPT_HTTPHEADER, header_list_);
    set(CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
    if (method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else {
        // A stream takes precedence over a fixed body if both are given.
        if (stream_) {
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(stream_->length));
            set(CURLOPT_READFUNCTION, &Exchange::on_read);
            set(CURLOPT_READDATA, static_cast<void*>(this));
            set(CURLOPT_SEEKFUNCTION, &Exchange::on_seek);
            set(CURLOPT_SEEKDATA, static_cast<void*>(this));
            // Larger pieces of a streamed body: fewer reads from its source.
            set(CURLOPT_UPLOAD_BUFFERSIZE, kStreamPiece);
        } else if (body_ != nullptr) {
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size()));
            set(CURLOPT_POSTFIELDS, body_->data());
        }
        // A method such as PUT keeps the body handling of a POST and replaces only the word in the
        // request line.
        if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (!ok) return fail("the HTTP library refused a request setting");
    if (curl_multi_add_handle(handles_->multi, e) != CURLM_OK) {
        return fail("the HTTP library could not start the request");
    }
    // Set only after the handle was added, so the destructor does not remove one that never was.
    added_ = true;
    return {};
}

// libcurl calls this for a new TLS context. If the certificate check cannot be installed, the
// error code stops the connection, so it does not go ahead without the check.
CURLcode Exchange::on_ssl_context(CURL*, void* ssl_ctx, void* self) {
    auto* handles = static_cast<CurlHandles*>(self);
    return handles->check.install(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CIPHER;
}

// Receives one header line per call. Returning a count other than the one given makes libcurl end
// the transfer.
size_t Exchange::on_header(char* data, size_t size, size_t count, void* self) {
    auto* x = static_cast<Exchange*>(self);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer's headers are forgotten.
        x->headers_.clear();
        x->headers_done_ = false;
        size_t space = line.find(' ');
        x->status_ = 0;
        // In "HTTP/1.1 200 OK" the space is at index 8, so the digits at 9 to 11 build 2, 20 and
        // 200. The length test keeps the loop inside the line.
        if (space != std::string_view::npos && space + 4 <= line.size()) {
            uint16_t code = 0;
            for (size_t i = space + 1; i < space + 4; ++i) {
                char c = line[i];
                if (c < '0' || c > '9') return 0;  // not HTTP: end the transfer
                code = static_cast<uint16_t>(code * 10 + (c - '0'));
            }
            x->status_ = code;
        }
        return n;
    }
    // A blank line ends a header block, but after an interim status such as 100 the final answer
    // is still to come, so waiting goes on.
    if (trim(line).empty()) {
        if (x->status_ >= 200) x->headers_done_ = true;
        return n;
    }
    // Splitting at the first colon leaves later ones in the value, as in a time of day. A line
    // without a colon is skipped.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        x->headers_.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
    }
    return n;
}

// Copies into the reader's buffer first and keeps what does not fit: with room for 100 bytes, a
// piece of 250 puts 100 there and 150 in received_.
size_t Exchange::on_body(char* data, size_t size, size_t count, void* self) {
    auto* x = static_cast<Exchange*>(self);
    size_t n = size * count;
    // While older bytes are waiting, new ones must queue behind them. Writing them straight to the
    // reader would put the body out of order.
    const bool kept = x->received_.size() > x->consumed_;
    size_t room = kept ? 0 : x->direct_.size() - x->direct_filled_;
    // Pausing takes nothing from this piece, and libcurl delivers it again after the transfer
    // resumes. The limit is tested before appending, so the buffer can exceed it by up to one
    // piece.
    if (room == 0 && x->received_.size() - x->consumed_ >= kBufferLimit) {
        x->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    size_t direct = std::min(room, n);
    if (direct > 0) {
        std::memcpy(x->direct_.data() + x->direct_filled_, data, direct);
        x->direct_filled_ += direct;
    }
    x->received_.append(data + direct, n - direct);
    return n;
}

size_t Exchange::on_read(char* data, size_t size, size_t count, void* self) {
    auto* x = static_cast<Exchange*>(self);
    // A seek can place the position past the end. Length 10 and position 12 then give 0 left
    // instead of wrapping around.
    uint64_t left = x->stream_->length - std::min(x->stream_pos_, x->stream_->length);
    size_t want = static_cast<size_t>(std::min<uint64_t>(size * count, left));
    if (want == 0) return 0;
    auto n = x->stream_->read(x->stream_pos_, {reinterpret_cast<uint8_t*>(data), want});
    // A source that ends early must stop the request, since its length was already announced. The
    // reason is saved because libcurl would report no more than an aborted callback.
    if (!n || *n == 0) {
        x->stream_error_ =
            n ? Error("the request's body ended before its length") : std::move(n).error();
        return CURL_READFUNC_ABORT;
    }
    x->stream_pos_ += *n;
    return *n;
}

// libcurl uses this to rewind when it has to send the body again. Moving the position is enough,
// as on_read passes it to the source on each read.
int Exchange::on_seek(void* self, curl_off_t offset, int origin) {
    auto* x = static_cast<Exchange*>(self);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    x->stream_pos_ = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Does what can be done without waiting, then collects the completion message. A failed transfer
// still returns success here, so callers must look at finished_ and result_.
Result<void> Exchange::perform() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(handles_->multi, &running);
    if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(handles_->multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
            finished_ = true;
            result_ = msg->data.result;
        }
    }
    return {};
}

// Alternates between moving data and waiting until ready holds, the transfer ends or the deadline
// passes. Success can also mean that the transfer ended cleanly with ready still false, so callers
// check their condition again.
template <typename Ready>
Result<void> Exchange::drive(Ready ready, std::optional<Clock::time_point> deadline,
                             const char* timeout_text) {
    while (true) {
        VT_TRY(perform());
        // Tested before the transfer's result, so bytes that arrived together with a failure are
        // delivered first.
        if (ready()) return {};
        if (finished_) {
            if (result_ != CURLE_OK) return fail(transfer_error());
            return {};
        }
        // One wait lasts at most a second, or less when the deadline is nearer: with 250 ms left
        // it is 250. Socket activity ends it sooner.
        int wait_ms = 1000;
        if (deadline) {
            auto left_ms = std::chrono::duration_cast<Millis>(*deadline - Clock::now()).count();
            if (left_ms <= 0) return fail(timed_out(timeout_text));
            wait_ms = static_cast<int>(std::min<long long>(wait_ms, left_ms));
        }
        curl_multi_poll(handles_->multi, nullptr, 0, wait_ms, nullptr);
    }
}

Result<void> Exchange::wait_headers(Clock::time_point deadline) {
    VT_TRY(drive([&] { return headers_done_; }, deadline, "no answer within the time allowed"));
    // The transfer can end cleanly without a complete final header block, and drive does not treat
    // that as an error.
    if (!headers_done_) return fail("the connection closed before an answer arrived");
    return {};
}

// May return fewer bytes than out can hold. For a non-empty out, 0 means the body has ended.
Result<size_t> Exchange::read_some(std::span<uint8_t> out,
                                   std::optional<Clock::time_point> deadline) {
    if (out.empty()) return 0;
    auto buffered = [&] { return received_.size() > consumed_; };
    if (buffered()) {
        // Bytes kept earlier go first.
        size_t n = std::min(out.size(), received_.size() - consumed_);
        std::memcpy(out.data(), received_.data() + consumed_, n);
        consumed_ += n;
        // Once everything kept has been read, the buffer starts again from the front, which also
        // lets on_body write directly to the reader.
        if (consumed_ == received_.size()) {
            received_.clear();
            consumed_ = 0;
        }
        return n;
    }
    // From here on the body's bytes land in `out` as they are received.
    direct_ = out;
    direct_filled_ = 0;
    // Runs on each way out, including an early error return, so direct_ does not keep pointing at
    // a buffer the caller may discard.
    struct Detach {
        Exchange& x;
        ~Detach() { x.direct_ = {}; }
    } detach{*this};
    // The flag is cleared first because resuming can call on_body at once, and that call may pause
    // the transfer again.
    if (paused_) {
        paused_ = false;
        curl_easy_pause(handles_->easy, CURLPAUSE_CONT);
    }
    // Resuming may already have delivered bytes, in which case there is no need to wait.
    if (direct_filled_ == 0 && !finished_) {
        VT_TRY(drive([&] { return direct_filled_ > 0 || buffered(); }, deadline,
                     "the answer's body did not arrive within the time allowed"));
    }
    // Whatever else has already arrived fills the rest, without waiting, so
    // a fast body is handed over in large pieces.
    while (direct_filled_ > 0 && direct_filled_ < out.size() && !buffered() && !finished_) {
        size_t before = direct_filled_;
        // An error in this extra round is not returned, because the bytes already in out belong to
        // the caller.
        if (!perform() || direct_filled_ == before) break;
    }
    if (direct_filled_ > 0) return direct_filled_;
    // Reached only with no bytes to hand over, so a broken transfer gives up what it received
    // before it reports the failure.
    if (finished_ && result_ != CURLE_OK) return fail(transfer_error());
    return 0;
}

// Names match without regard to case, and the first match wins if a header is repeated.
std::optional<std::string> Exchange::header(std::string_view name) const {
    for (const auto& [n, v] : headers_) {
        if (equals_ignoring_ascii_case(n, name)) return v;
    }
    return std::nullopt;
}

// Picks the most specific cause available: the body source's own error, then a certificate
// refusal, then a time-out, then libcurl's general text.
Error Exchange::transfer_error() const {
    if (stream_error_) return *stream_error_;
    // libcurl does not fill the buffer for each failure, so the standard text for the code stands
    // in when it is empty.
    std::string detail = error_buffer_[0] != '\0' ? std::string(error_buffer_)
                                                  : std::string(curl_easy_strerror(result_));
    auto certificate = handles_->check.last_error();
    // A general TLS failure counts as a certificate problem only if the check recorded one. Other
    // handshake errors keep their own text.
    if (result_ == CURLE_PEER_FAILED_VERIFICATION ||
        (certificate != tls::CertificateError::None && result_ == CURLE_SSL_CONNECT_ERROR)) {
        std::string kind = certificate != tls::CertificateError::None
                               ? tls::certificate_error_name(certificate)
                               : "not verified";
        return Error("the server's certificate was refused (" + kind + ")")
            .caused_by(Error(detail));
    }
    // libcurl's own limit, such as the one on connecting, is marked in the cause, where
    // is_time_out finds it.
    if (result_ == CURLE_OPERATION_TIMEDOUT) {
        return Error(curl_easy_strerror(result_)).caused_by(timed_out(detail.c_str()));
    }
    return Error(curl_easy_strerror(result_)).caused_by(Error(detail));
}

// Answer: a thin owner of its exchange.

Answer::Answer(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
// A moved-from Answer holds no exchange, so its accessors must not be called.
Answer::Answer(Answer&&) noexcept = default;
Answer& Answer::operator=(Answer&&) noexcept = default;
Answer::~Answer() = default;

uint16_t Answer::status() const {
    return exchange_->status();
}
std::optional<std::string> Answer::header(std::string_view name) const {
    return exchange_->header(name);
}
const std::vector<std::pair<std::string, std::string>>& Answer::headers() const {
    return exchange_->headers();
}
Millis Answer::timeout() const {
    return exchange_->timeout();
}

Result<size_t> Answer::read_some(std::span<uint8_t> out,
                                 std::optional<Clock::time_point> deadline) {
    return exchange_->read_some(out, deadline);
}

// The limit covers the whole body, not each read, and without one the wait has no deadline. The
// body is consumed, so a second call after a complete read returns an empty string.
Result<std::string> Answer::read_body(std::optional<Millis> within) {
    std::optional<Clock::time_point> deadline;
    if (within) deadline = Clock::now() + *within;
    std::string body;
    uint8_t buf[65536];
    while (true) {
        size_t n = VT_TRY(exchange_->read_some(buf, deadline));
        if (n == 0) return body;
        body.append(reinterpret_cast<const char*>(buf), n);
    }
}

}  // namespace vantoro::receive
