/*
 * Decides whether a client and a server are recent enough for each other, and words the message
 * the user sees. Versions are reduced to at most three numbers by parse_version, and a text that
 * does not parse leaves out the comparisons that need it rather than counting as too old. An
 * offered address goes through download_address, which falls back to the fixed download page.
 */
#include "vantoro/version/rules.hpp"

#include <vector>

#include "unicode.hpp"
#include "vantoro/util/utf8.hpp"
#include "vantoro/util/white_space.hpp"

namespace vantoro::version {

namespace {

// Digits only, without a sign; empty text is no number, which is how "1..2" and "1.2." come to be
// refused by parse_version.
std::optional<uint64_t> parse_number(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string too_old_text(std::string_view host, ClientComponent component, std::string_view minimum,
                         std::string_view version, std::string_view address) {
    std::string out(host);
    out += " needs ";
    out += component_name(component);
    out += ' ';
    out += minimum;
    out += " or later; this one is ";
    out += version;
    out += ". Nothing was copied. Download the update: ";
    out += address;
    return out;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    text = trim_white_space(text);
    // The suffix goes after the trim, so white space before it stays: "1.2 -rc" leaves "1.2 " and
    // the last piece then fails.
    text = text.substr(0, text.find_first_of("-+"));
    std::vector<uint64_t> parts;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        auto number = parse_number(text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (!number) return std::nullopt;
        parts.push_back(*number);
        if (parts.size() > 3) return std::nullopt;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    Version v;
    v.major = parts[0];
    if (parts.size() > 1) v.minor = parts[1];
    if (parts.size() > 2) v.patch = parts[2];
    return v;
}

const std::string& download_page() {
    static const std::string page = std::string(kVendorSite) + "download";
    return page;
}

std::string download_address(std::string_view offered) {
    // Eight is the length of the prefix itself, and the prefix must match in lower case. Sizes
    // count bytes, not characters.
    if (offered.size() < 8 || offered.size() > 200 || !offered.starts_with("https://")) {
        return download_page();
    }
    for (size_t pos = 0; pos < offered.size();) {
        auto cp = decode_utf8(offered, pos);
        if (is_white_space(cp.value) || detail::is_control(cp.value)) {
            return download_page();
        }
        pos += cp.length;
    }
    return std::string(offered);
}

std::string version_mismatch_text(const ClientIdentity& client, std::string_view host,
                                  std::string_view component, std::string_view minimum_version,
                                  std::string_view docs_url) {
    ClientComponent named = client.component;
    // Just these two exact words override the client's own component; "Desktop" or an empty text
    // leaves it as it was.
    if (component == "desktop") named = ClientComponent::Desktop;
    if (component == "cli") named = ClientComponent::CommandLine;
    std::string address = download_address(docs_url);
    // Only whether the minimum parses matters here; the message quotes it as received, spaces and
    // suffix included.
    if (parse_version(minimum_version)) {
        return too_old_text(host, named, minimum_version, client.version, address);
    }
    std::string out(host);
    out += " needs a newer version of ";
    out += component_name(named);
    out += "; this one is ";
    out += client.version;
    out += ". Nothing was copied. Download the update: ";
    out += address;
    return out;
}

ServerVersionVerdict check_server_version(const std::optional<ClientIdentity>& client,
                                          std::string_view host,
                                          const std::optional<ServerVersion>& answer) {
    using Kind = ServerVersionVerdict::Kind;
    if (!client || !answer) return {};
    auto own = parse_version(client->version);
    const std::string& minimum = client->component == ClientComponent::Desktop
                                     ? answer->min_client.desktop
                                     : answer->min_client.cli;
    auto needed = parse_version(minimum);
    // This comes before the server's age: when both sides are too old, the user is told to update
    // the client first.
    if (own && needed && *own < *needed) {
        return {Kind::ClientTooOld,
                too_old_text(host, client->component, minimum, client->version, download_page())};
    }
    auto server = parse_version(answer->version);
    // The result is dereferenced unchecked, so kMinimumServerVersion must stay a text that
    // parse_version accepts.
    if (server && *server < *parse_version(kMinimumServerVersion)) {
        std::string out(host);
        out += " runs Vantoro Server ";
        out += answer->version;
        out += ", and this version of ";
        out += component_name(client->component);
        out += " needs Vantoro Server ";
        out += kMinimumServerVersion;
        out += " or later. Nothing was copied. Ask the server's administrator to update it: ";
        out += download_page();
        return {Kind::ServerTooOld, out};
    }
    // Suffixes do not count here: 2.17.0-beta is an update for 2.16.0, but 2.16.1 is none for
    // 2.16.1-beta.
    if (server && own && *own < *server) {
        return {Kind::UpdateAvailable, "An update is available: Vantoro " + answer->version +
                                           ". Download: " + download_page()};
    }
    return {};
}

}  // namespace vantoro::version
