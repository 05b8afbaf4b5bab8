#pragma once
// The one place that turns what a server answered, or a request that got no
// answer, into the decoded record or into a sentence meant for the user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/receive/https_client.hpp"
#include "vantoro/util/error.hpp"
#include "vantoro/util/json_record.hpp"
#include "vantoro/util/json_value.hpp"

namespace vantoro::receive {

// A request the server refused. Shown as its message alone; callers read the
// status and the server's code word (retry rules, "nothing there", waiting).
struct Refused {
    uint16_t status = 0;
    std::string code;
    std::string message;
};

// The server finds this client too old. Shown as its message alone.
struct Mismatch {
    std::string message;
};

// The detail of a server's JSON error body; every member defaults to empty.
struct ErrorDetail {
    std::string code;
    std::string message;
    std::string component;
    std::string minimumVersion;
    std::string docsUrl;
};

// "Not Found" and the like; nothing for a status without a registered phrase.
std::optional<std::string_view> reason_phrase(uint16_t status);

// The error body {"error": {...}} of a non-2xx answer, read within the
// request's time-out counted from now.
Result<ErrorDetail> read_error_body(Answer& answer);
// The same decoding for body text already in hand.
Result<ErrorDetail> parse_error_body(std::string_view text);

// The sentence-bearing error of a non-2xx answer: a Mismatch (426 to a client
// with an identity), else a Refused with the server's message or the table's.
Error refusal_error(const HttpsClient& client, uint16_t status, const ErrorDetail& detail);

// The body of a 2xx answer, read within the request's time-out counted from
// now; for any other status the refusal built from its error body. A body that
// cannot be read fails with "{host} answered in a way this version does not
// understand", the failure attached as its cause.
Result<std::string> checked_body(const HttpsClient& client, Answer answer);

// The plain error for an answer that could not be read or decoded.
Error not_understood(const HttpsClient& client, Error cause);

// A 2xx answer decoded by `decode` (a function from a JSON value to the
// caller's record), or the error for the answer.
template <typename Decode>
auto check_response(const HttpsClient& client, Answer answer, Decode&& decode)
    -> decltype(decode(std::declval<const json::Value&>())) {
    auto body = checked_body(client, std::move(answer));
    if (!body) return std::unexpected(std::move(body).error());
    auto record = json::read_document(*body, decode);
    if (!record) return std::unexpected(not_understood(client, std::move(record).error()));
    return record;
}

// A 2xx answer whose body only has to be one valid JSON value.
Result<json::Value> check_response(const HttpsClient& client, Answer answer);

// The sentence for a request that got no answer: the certificate sentence when
// the failure names a certificate problem, the time-out sentence, or the
// connection sentence with the failure's text.
Error describe_transport_error(const HttpsClient& client, const Error& failure);
// Whether a request failed because the server's certificate was refused.
bool is_certificate_failure(const Error& failure);

// Sends the request and checks its answer: the usual path of a request whose
// failures reach the user.
template <typename Decode>
auto request_record(const HttpsClient& client, Request request, Decode&& decode)
    -> decltype(decode(std::declval<const json::Value&>())) {
    auto answer = send(client, std::move(request));
    if (!answer) return std::unexpected(describe_transport_error(client, answer.error()));
    return check_response(client, std::move(*answer), std::forward<Decode>(decode));
}

// Progress of a server that is still checking or reading a file: an object,
// or the array [done, total]; each count 0 when absent.
struct CheckingProgress {
    uint64_t done = 0;
    uint64_t total = 0;

    bool operator==(const CheckingProgress&) const = default;
};
Result<CheckingProgress> read_checking_progress(const json::Value& v);

}  // namespace vantoro::receive

namespace vantoro::json {
template <>
struct Decode<receive::CheckingProgress> {
    static Result<receive::CheckingProgress> read(const Value& v) {
        return receive::read_checking_progress(v);
    }
};
}  // namespace vantoro::json

namespace vantoro::receive {

// Reads a record that must be a JSON object (other keys skipped).
Result<void> read_object_record(const json::Record& record, const json::Value& v,
                                std::string_view expected);

}  // namespace vantoro::receive
