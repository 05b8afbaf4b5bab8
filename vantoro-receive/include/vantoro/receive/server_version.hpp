#pragma once
// The server's version answer: the version fields the check before a
// transfer reads, and the capability words that switch routes and features on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/receive/https_client.hpp"
#include "vantoro/util/json_value.hpp"
#include "vantoro/version/rules.hpp"

namespace vantoro::receive {

inline constexpr std::string_view kVersionPath = "/api/v1/version";
inline constexpr Millis kVersionTimeout{10'000};

// The capability words a server may list; no other word means anything.
inline constexpr std::string_view kCapTicketHttps = "ticket-https";
inline constexpr std::string_view kCapDataProbe = "data-probe";
inline constexpr std::string_view kCapRouteHandoff = "route-handoff";
inline constexpr std::string_view kCapDelta = "delta";
inline constexpr std::string_view kCapDeltaFolder = "delta.folder";
inline constexpr std::string_view kCapMultiRoute = "multi-route";

// "minClient" of a version answer: both minimums, empty when absent.
Result<version::MinClient> read_min_client(const json::Value& v);
// "version" and "minClient" of a version answer.
Result<version::ServerVersion> read_server_version(const json::Value& v);
// "capabilities" of a version answer, in the server's order.
Result<std::vector<std::string>> read_capabilities(const json::Value& v);

// The server's capability words, or none when anything fails: no connection,
// an untrusted certificate, a time-out, a refusal or an unreadable answer.
// Asks anew on every call.
std::vector<std::string> fetch_server_version(const HttpsClient& client);

// As fetch_server_version, except that a certificate the client refused is
// the error, in the sentence every request gives it: a server that cannot be
// trusted is not one without the words.
Result<std::vector<std::string>> fetch_server_capabilities(const HttpsClient& client);

// Whether a fresh version answer lists exactly this word.
bool server_has_capability(const HttpsClient& client, std::string_view word);

// The version fields of a fresh version answer; nothing when the request or
// its answer fails (the check before a transfer then has nothing to say).
std::optional<version::ServerVersion> fetch_server_version_fields(const HttpsClient& client);

}  // namespace vantoro::receive
