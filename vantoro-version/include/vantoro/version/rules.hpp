#pragma once
// How version texts are read and compared, and the sentences a version that
// does not fit produces: a client the server finds too old, a server too old
// for this client, and a newer client the server knows of.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/version/identity.hpp"

namespace vantoro::version {

// major.minor.patch; pre-release and build suffixes are not part of it.
struct Version {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;

    auto operator<=>(const Version&) const = default;
};

// "1.2.3", "1.2" and "1" (missing parts are 0), white space at either end and
// anything from the first "-" or "+" on ignored. Nothing for any other text.
std::optional<Version> parse_version(std::string_view text);

// The lowest server version this client works with.
inline constexpr std::string_view kMinimumServerVersion = "0.5.0";

// The vendor's web site; the download page and the release addresses begin
// with it.
inline constexpr std::string_view kVendorSite = "https://vantoro.io/";
// The download page named when a server offers none that passes the check.
const std::string& download_page();

// The download address to show: the server's when it looks like a plain https
// address (8 to 200 bytes, "https://", no white space or control character),
// else the built-in page.
std::string download_address(std::string_view offered);

// The sentence for a server's refusal of a client that is too old. The
// server's component ("desktop" or "cli", exactly) overrides the client's own;
// a minimum that does not parse gives the "needs a newer version" form.
std::string version_mismatch_text(const ClientIdentity& client, std::string_view host,
                                  std::string_view component, std::string_view minimum_version,
                                  std::string_view docs_url);

// The version fields of a server's version answer.
struct MinClient {
    std::string desktop;
    std::string cli;
};
struct ServerVersion {
    std::string version;
    MinClient min_client;
};

// What the check before a transfer makes of a server's version answer.
struct ServerVersionVerdict {
    enum class Kind {
        Nothing,          // carry on, nothing to say
        ClientTooOld,     // stop: the sentence says to update this program
        ServerTooOld,     // stop: the sentence asks for a server update
        UpdateAvailable,  // carry on; the text is the update notice
    };
    Kind kind = Kind::Nothing;
    std::string text;
};

// The three tests in order; each is skipped when a version it needs does not
// parse. Without an identity or an answer there is nothing to say.
ServerVersionVerdict check_server_version(const std::optional<ClientIdentity>& client,
                                          std::string_view host,
                                          const std::optional<ServerVersion>& answer);

}  // namespace vantoro::version
