/*
 * Extracts the host from a URL, and only from one that itself names https. Text with control
 * characters or white space is refused before libcurl parses it.
 */
#include "vantoro/receive/url_host.hpp"

#include <curl/curl.h>

#include "vantoro/util/white_space.hpp"

namespace vantoro::receive {

namespace {
bool plain_text(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || white_space_at(text, i) != 0) return false;
    }
    return true;
}
}  // namespace

std::optional<std::string> https_url_host(std::string_view url) {
    if (!plain_text(url)) return std::nullopt;
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return std::nullopt;
    std::optional<std::string> host;
    // libcurl needs a terminated string, which a string_view need not be; plain_text has already
    // refused an embedded NUL that would cut it short.
    const std::string text(url);
    // Both start null so that the frees below are valid wherever the chain of checks breaks off.
    char* scheme = nullptr;
    char* name = nullptr;
    // No guessed scheme: only an address that names https itself passes.
    if (curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        std::string_view(scheme) == "https" &&
        curl_url_get(parsed, CURLUPART_HOST, &name, 0) == CURLUE_OK && *name != '\0')
        host = name;
    curl_free(scheme);
    curl_free(name);
    curl_url_cleanup(parsed);
    return host;
}

}  // namespace vantoro::receive
