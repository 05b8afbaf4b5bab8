/*
 * Builds HTTPS clients and requests, and passes finished requests to the transport. https_client
 * checks the address and the identification text before it creates a transport. build_request
 * starts a Request that the setters then fill in. A failed check is stored in the request instead
 * of being returned: the setters that follow leave such a request alone, and send returns the
 * stored error without touching the transport. Callers can therefore make a run of setter calls
 * and look for an error once, at send.
 */
#include "vantoro/receive/https_client.hpp"

#include <algorithm>

#include <curl/curl.h>

#include "http_transport.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/tls/client_config.hpp"
#include "vantoro/util/json_writer.hpp"
#include "vantoro/version/identity.hpp"

namespace vantoro::receive {

namespace {

bool address_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '[' || c == ']';
}

// What a header value may hold: tab, visible ASCII with space, and 0x80..0xFF.
bool header_value_ok(std::string_view value) {
    for (char ch : value) {
        // char may be signed, and a byte such as 0xC3 would then be negative and miss the 0x80
        // test. Carriage return and line feed fall outside the ranges, so a value cannot begin a
        // new header line.
        auto b = static_cast<unsigned char>(ch);
        if (b == '\t' || (b >= 0x20 && b <= 0x7E) || b >= 0x80) continue;
        return false;
    }
    return true;
}

// Accepts the characters of an HTTP token. build_request applies the same rule to the method,
// which is a token as well.
bool header_name_ok(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!token) return false;
    }
    return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// application/x-www-form-urlencoded: space as "+", the unreserved bytes as
// they are, everything else as %XX.
std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        auto b = static_cast<unsigned char>(ch);
        bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                     b == '*' || b == '-' || b == '.' || b == '_';
        if (plain) {
            out += ch;
        } else if (b == ' ') {
            out += '+';
        } else {
            // The high four bits give the first digit and the low four the second: byte 0xC3 has
            // 12 and 3, so it becomes %C3.
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

}  // namespace

Result<HttpsClient> https_client(std::string_view address, std::string_view identification) {
    bool ok = address.size() >= 9 && address.starts_with("https://");
    for (size_t i = 8; ok && i < address.size(); ++i) ok = address_character(address[i]);
    if (!ok) return fail(std::string(address) + " is not a server address");

    HttpsClient client;
    client.address = std::string(address);
    // Keeps the port when the address has one, as in h.example:8443.
    client.host = std::string(address.substr(8));

    // The text is sent as a header value, so control characters other than tab are refused here,
    // before a transport exists.
    for (char ch : identification) {
        auto b = static_cast<unsigned char>(ch);
        if ((b < 0x20 && b != '\t') || b == 0x7F) {
            return fail(
                Error("could not set up HTTPS")
                    .caused_by(Error("the identification text is not a valid header value")));
        }
    }
    auto transport = HttpTransport::create(std::string(identification), tls::tls_client_config(),
                                           client.address);
    if (!transport) {
        return fail(Error("could not set up HTTPS").caused_by(std::move(transport).error()));
    }
    client.http = std::move(*transport);
    client.identity = version::parse_client_identity(identification);
    return client;
}

Result<HttpsClient> https_client(std::string_view address) {
    return https_client(address, version::identification_text());
}

Result<HttpsClient> ticket_client(const engine::Ticket& ticket) {
    return https_client(engine::https_base_url(ticket));
}

bool Request::has_header(std::string_view name) const {
    for (const auto& [n, v] : headers_) {
        if (equals_ignoring_case(n, name)) return true;
    }
    return false;
}

Request build_request(const HttpsClient&, std::string_view method, std::string_view url) {
    Request r;
    r.method_ = std::string(method);
    if (!header_name_ok(method)) r.fail(Error("the request method is not valid"));
    CURLU* parsed = curl_url();
    std::string text(url);
    if (parsed == nullptr || curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        r.fail(Error("the request address is not a valid URL"));
    } else {
        char* host = nullptr;
        if (curl_url_get(parsed, CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr ||
            *host == '\0') {
            r.fail(Error("the request address has no host"));
        }
        // curl_free accepts null, so the text is released the same way whether or not the lookup
        // gave one.
        curl_free(host);
        char* full = nullptr;
        if (curl_url_get(parsed, CURLUPART_URL, &full, 0) == CURLUE_OK && full != nullptr) {
            // Stores the URL as libcurl writes it back after parsing, and set_query later edits
            // that form.
            r.url_ = full;
        } else {
            r.fail(Error("the request address is not a valid URL"));
        }
        curl_free(full);
    }
    curl_url_cleanup(parsed);
    return r;
}

// Appends without looking for an earlier header, so setting a name twice leaves two entries. The
// name is checked first because the message about a bad value quotes it.
void set_header(Request& r, std::string_view name, std::string_view value) {
    if (r.error_) return;
    if (!header_name_ok(name)) return r.fail(Error("the header name is not valid"));
    if (!header_value_ok(value)) {
        // The value itself may be a secret: name the header only.
        return r.fail(Error("the value of header " + std::string(name) + " is not valid"));
    }
    r.headers_.emplace_back(std::string(name), std::string(value));
}

void set_ticket_header(Request& r, std::string_view ticket) {
    set_header(r, "x-vantoro-ticket", ticket);
}

void set_lane_header(Request& r, uint64_t lane) {
    set_header(r, "x-vantoro-lane", std::to_string(lane));
}

void set_named_header(Request& r, std::string_view name, std::string_view value) {
    set_header(r, name, value);
}

void set_range_header(Request& r, std::string_view name, std::string_view value) {
    set_header(r, name, value);
}

void set_query(Request& r, std::string_view key, std::string_view value) {
    if (r.error_) return;
    std::string pair = form_encode(key) + "=" + form_encode(value);
    size_t fragment = r.url_.find('#');
    size_t end = fragment == std::string::npos ? r.url_.size() : fragment;
    bool has_query = r.url_.find('?') < end;
    r.url_.insert(end, (has_query ? "&" : "?") + pair);
}

namespace {

// Request bodies are ordered maps: every object's keys in byte order.
json::Value with_sorted_keys(json::Value v) {
    // Sorts nested objects too, while arrays keep their order: {"b":1,"a":{"d":2,"c":3}} becomes
    // {"a":{"c":3,"d":2},"b":1}. Duplicate keys stay in their given order because the sort is
    // stable.
    if (v.is_object()) {
        auto& members = v.members();
        std::stable_sort(
            members.begin(), members.end(),
            [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
        for (auto& m : members) m.value = with_sorted_keys(std::move(m.value));
    } else if (v.is_array()) {
        for (auto& item : v.items()) item = with_sorted_keys(std::move(item));
    }
    return v;
}

}  // namespace

void set_json_body(Request& r, const json::Value& value) {
    set_json_body(r, json::to_text(with_sorted_keys(value)));
}

// Takes the text as it is, without parsing it. A Content-Type of the caller's own must be set
// before this call; set afterwards, it would be added as a second header.
void set_json_body(Request& r, std::string json_text) {
    if (r.error_) return;
    if (!r.has_header("Content-Type")) r.headers_.emplace_back("Content-Type", "application/json");
    r.body_ = std::move(json_text);
}

void set_body(Request& r, std::string bytes) {
    if (r.error_) return;
    r.body_ = std::move(bytes);
}

// Drops bytes set earlier, so that the stream is the only body left.
void set_streamed_body(Request& r, BodyStream stream) {
    if (r.error_) return;
    r.body_.clear();
    r.stream_ = std::move(stream);
}

void set_timeout(Request& r, Millis timeout) {
    if (r.error_) return;
    r.timeout_ = timeout;
}

void set_connect_timeout(Request& r, Millis timeout) {
    if (r.error_) return;
    r.connect_timeout_ = timeout;
}

Result<Answer> send(const HttpsClient& client, Request request) {
    if (request.error()) return std::unexpected(*request.error());
    return client.http->send(std::move(request));
}

}  // namespace vantoro::receive
