#include "vantoro/receive/server_version.hpp"

#include <algorithm>

#include "vantoro/receive/answers.hpp"

namespace vantoro::receive {

Result<version::MinClient> read_min_client(const json::Value& v) {
    version::MinClient m;
    json::Record r("struct MinClient");
    r.defaulted("desktop", m.desktop).defaulted("cli", m.cli);
    VT_TRY(read_object_record(r, v, "struct MinClient"));
    return m;
}

Result<version::ServerVersion> read_server_version(const json::Value& v) {
    version::ServerVersion s;
    json::Record r("struct ServerVersion");
    r.defaulted("version", s.version)
        .field("minClient", json::Presence::Defaulted,
               [&](const json::Value& value) -> Result<void> {
                   s.min_client = VT_TRY(read_min_client(value));
                   return {};
               });
    VT_TRY(read_object_record(r, v, "struct ServerVersion"));
    return s;
}

Result<std::vector<std::string>> read_capabilities(const json::Value& v) {
    std::vector<std::string> words;
    json::Record r("struct Version");
    r.defaulted("capabilities", words);
    VT_TRY(read_object_record(r, v, "struct Version"));
    return words;
}

namespace {

// The version request as the capability readers and the version check send
// it: 10 s for the answer, 10 s more for its body, no ticket header, and no
// sentence for any failure.
// `answered` tells a server that answered from one that was not reached.
template <typename Decode>
auto fetch_version_answer(const HttpsClient& client, Decode&& decode, bool* answered = nullptr)
    -> decltype(decode(std::declval<const json::Value&>())) {
    Request request = build_request(client, "GET", client.address + std::string(kVersionPath));
    set_timeout(request, kVersionTimeout);
    auto answer = send(client, std::move(request));
    if (!answer) return std::unexpected(std::move(answer).error());
    if (answered) *answered = true;
    if (answer->status() < 200 || answer->status() > 299) return fail("refused");
    auto body = answer->read_body();
    if (!body) return std::unexpected(std::move(body).error());
    return json::read_document(*body, decode);
}

}  // namespace

std::vector<std::string> fetch_server_version(const HttpsClient& client) {
    auto words = fetch_version_answer(client, read_capabilities);
    return words ? std::move(*words) : std::vector<std::string>{};
}

Result<std::vector<std::string>> fetch_server_capabilities(const HttpsClient& client) {
    // A server that answered without a list offers nothing more; one that was
    // not reached, or whose certificate does not verify, is said to be so.
    bool answered = false;
    auto words = fetch_version_answer(client, read_capabilities, &answered);
    if (!words && (!answered || is_certificate_failure(words.error())))
        return fail(describe_transport_error(client, words.error()));
    return words ? std::move(*words) : std::vector<std::string>{};
}

bool server_has_capability(const HttpsClient& client, std::string_view word) {
    auto words = fetch_server_version(client);
    return std::find(words.begin(), words.end(), word) != words.end();
}

std::optional<version::ServerVersion> fetch_server_version_fields(const HttpsClient& client) {
    auto fields = fetch_version_answer(client, read_server_version);
    if (!fields) return std::nullopt;
    return std::move(*fields);
}

}  // namespace vantoro::receive
