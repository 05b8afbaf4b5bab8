/*
 * Turns server answers and transport failures into values or into sentences a person can act on.
 * checked_body splits answers by status: a 2xx hands back its body, and anything else is read as a
 * JSON error record and passed to refusal_error. The resulting errors carry a Refused or Mismatch
 * detail, so other code can branch on the status instead of the wording. Failures to reach the
 * server take a separate path through describe_transport_error, which depends on the text and
 * cause chain built by the transport.
 */
#include "vantoro/receive/answers.hpp"

#include <cerrno>

#include "vantoro/version/rules.hpp"

namespace vantoro::receive {

namespace {

struct Phrase {
    uint16_t status;
    std::string_view text;
};

// Searched from the top by reason_phrase. A code that is not listed has no phrase, and callers
// must cope with that.
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// 404 becomes "404 Not Found", and an unlisted code such as 299 becomes "299 <unknown status
// code>".
std::string status_text(uint16_t status) {
    auto phrase = reason_phrase(status);
    return std::to_string(status) + " " +
           std::string(phrase ? *phrase : std::string_view("<unknown status code>"));
}

// The fallback wording for a refusal whose body gave no message. A 500 from host h reads "h
// refused: 500 Internal Server Error".
std::string table_sentence(const HttpsClient& client, uint16_t status) {
    switch (status) {
        case 401:
        case 403:
            return "This link needs to be opened again from the page you were sent.";
        case 404:
            return "This link no longer works: it may have expired, been used, or been switched "
                   "off. Ask the person who sent it for a new one.";
        case 429:
            return "Too many tries. Wait a minute, then try again.";
        case 503:
            return client.host + " is busy. Try again in a few minutes.";
        default:
            return client.host + " refused: " + status_text(status);
    }
}

// Walks the whole chain because the mark can lie below the outer error: Exchange::transfer_error
// attaches it as the cause of a more general message.
bool is_time_out(const Error& e) {
    for (const auto& link : e.links()) {
        if (link.get<TimedOut>() != nullptr) return true;
        // A time-out reported by the operating system carries no TimedOut detail, so its error
        // code is compared instead.
        if (link.kind == Error::Kind::Os && link.os_code == ETIMEDOUT) return true;
    }
    return false;
}

}  // namespace

// The returned view points at a string literal, so it stays valid for the life of the program.
std::optional<std::string_view> reason_phrase(uint16_t status) {
    for (const auto& p : kPhrases) {
        if (p.status == status) return p.text;
    }
    return std::nullopt;
}

// The type is checked first so that a string or array in place of an object produces an error
// naming the expected record.
Result<void> read_object_record(const json::Record& record, const json::Value& v,
                                std::string_view expected) {
    if (!v.is_object()) return fail(json::invalid_type(v, expected));
    return record.read_object(v.members());
}

// The outer "error" member is required while the fields inside it are optional: {"error":{}} gives
// an empty detail, but {} is an error. Both levels go through read_object_record, so neither
// accepts a value that is not an object.
Result<ErrorDetail> parse_error_body(std::string_view text) {
    return json::read_document(text, [](const json::Value& root) -> Result<ErrorDetail> {
        ErrorDetail detail;
        json::Record inner("struct ErrorDetail");
        inner.defaulted("code", detail.code)
            .defaulted("message", detail.message)
            .defaulted("component", detail.component)
            .defaulted("minimumVersion", detail.minimumVersion)
            .defaulted("docsUrl", detail.docsUrl);
        json::Record outer("struct ErrorBody");
        outer.field("error", json::Presence::Required, [&](const json::Value& v) {
            return read_object_record(inner, v, "struct ErrorDetail");
        });
        VT_TRY(read_object_record(outer, root, "struct ErrorBody"));
        return detail;
    });
}

// Reads the body to its end, so the answer has none left for a later reader.
Result<ErrorDetail> read_error_body(Answer& answer) {
    auto body = VT_TRY(answer.read_body());
    return parse_error_body(body);
}

// Chooses the message in order: a version mismatch, then the server's own words, then the table
// sentence for the status. The mismatch case carries Mismatch and not Refused, so a test on
// Refused, such as offers_no_delta, does not match it.
Error refusal_error(const HttpsClient& client, uint16_t status, const ErrorDetail& detail) {
    // The mismatch text needs the client's identity. Without one, a 426 is handled like other
    // refusals and, if the server sent no message, reads "refused: 426 Upgrade Required" after the
    // host.
    if (status == 426 && client.identity) {
        std::string text = version::version_mismatch_text(
            *client.identity, client.host, detail.component, detail.minimumVersion, detail.docsUrl);
        return Error::with_detail(text, Mismatch{text});
    }
    std::string message = detail.message.empty() ? table_sentence(client, status) : detail.message;
    return Error::with_detail(message, Refused{status, detail.code, message});
}

// The original error is kept as the cause, so its details stay available beneath the general
// sentence.
Error not_understood(const HttpsClient& client, Error cause) {
    return Error(client.host + " answered in a way this version does not understand")
        .caused_by(std::move(cause));
}

// Takes the answer by value, so its exchange is released on return. A success with no content
// returns an empty string. Exchange does not follow redirects, so a 302 arrives here and is
// treated as a refusal.
Result<std::string> checked_body(const HttpsClient& client, Answer answer) {
    uint16_t status = answer.status();
    if (status >= 200 && status <= 299) {
        auto body = answer.read_body();
        if (!body) return std::unexpected(not_understood(client, std::move(body).error()));
        return body;
    }
    // An unreadable error body only empties the detail.
    auto detail = read_error_body(answer);
    // With an empty detail, refusal_error falls back to the sentence for the status, so the caller
    // still learns why the request was refused.
    return std::unexpected(refusal_error(client, status, detail ? *detail : ErrorDetail{}));
}

// For callers that want the parsed JSON as it is: the reader passes the value through unchanged.
Result<json::Value> check_response(const HttpsClient& client, Answer answer) {
    return check_response(client, std::move(answer),
                          [](const json::Value& v) -> Result<json::Value> { return v; });
}

// Works on the error's text, and the match is case-sensitive. Exchange::transfer_error writes "the
// server's certificate was refused", so rewording that message without the word "certificate"
// would break this test.
bool is_certificate_failure(const Error& failure) {
    const std::string text = failure.to_string();
    return text.find("certificate") != std::string::npos ||
           text.find("UnknownIssuer") != std::string::npos;
}

// Certificate trouble is tested first, so an error that also contains a time-out is still
// described as a certificate problem. The time-out sentence leaves out the technical text, while
// the other two append it in parentheses.
Error describe_transport_error(const HttpsClient& client, const Error& failure) {
    std::string text = failure.to_string();
    if (is_certificate_failure(failure)) {
        return Error(client.host +
                     "'s security certificate could not be verified, so nothing was sent. Ask "
                     "the server's administrator to fix its certificate. If your company uses "
                     "its own certificate authority, add it to Vantoro: in Vantoro Desktop's "
                     "settings, or with --ca-file. (" +
                     text + ")");
    }
    if (is_time_out(failure)) {
        return Error(client.host +
                     " took too long to answer. Check your connection, then try again.");
    }
    return Error("Could not reach " + client.host + ". Check your connection, then try again. (" +
                 text + ")");
}

// Both numbers are optional, so an empty object is accepted and leaves the values a new
// CheckingProgress starts with.
Result<CheckingProgress> read_checking_progress(const json::Value& v) {
    CheckingProgress p;
    json::Record r("struct CheckingProgress");
    r.defaulted("done", p.done).defaulted("total", p.total);
    VT_TRY(r.read(v));
    return p;
}

}  // namespace vantoro::receive
