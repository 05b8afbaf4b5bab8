/*
 * Splits host text into host and port and builds https base URLs from the result. Text whose port
 * part is not valid is not rejected: it is kept whole as the host, and the port comes from the
 * default.
 */
#include "vantoro/engine/ticket/address.hpp"

#include <optional>

#include "vantoro/util/white_space.hpp"

namespace vantoro::engine {
namespace {

constexpr uint16_t kHttpsPort = 443;

// One or more ASCII digits (leading zeros allowed) with a value in 1..65535.
std::optional<uint16_t> port_from_text(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(ch - '0');
        // Checked after each digit, so value is at most 65'535 before the next multiplication and
        // cannot overflow however long the text is.
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<uint16_t>(value);
}

struct Split {
    std::string_view host;
    std::optional<uint16_t> port;
};

Split split_text(std::string_view t) {
    if (!t.empty() && t.front() == '[') {
        const size_t close = t.find(']', 1);
        if (close == std::string_view::npos) return {t, std::nullopt};
        const std::string_view inside = t.substr(1, close - 1);
        if (close + 1 == t.size()) {
            if (inside.empty()) return {t, std::nullopt};
            // The brackets stay on the host, as a URL needs them around an IPv6 address.
            return {t.substr(0, close + 1), std::nullopt};
        }
        if (t[close + 1] == ':') {
            // "[::1]:8443" gives the host "[::1]" and port 8443; with "[::1]:x" the whole text
            // becomes the host.
            if (auto port = port_from_text(t.substr(close + 2))) {
                return {t.substr(0, close + 1), port};
            }
        }
        return {t, std::nullopt};
    }
    const size_t colon = t.rfind(':');
    // A colon in first place would leave an empty host, so such text is not split.
    if (colon == std::string_view::npos || colon == 0) return {t, std::nullopt};
    const std::string_view before = t.substr(0, colon);
    // A bare IPv6 address has colons of its own; its last group is no port.
    if (before.find(':') != std::string_view::npos) return {t, std::nullopt};
    if (auto port = port_from_text(t.substr(colon + 1))) return {before, port};
    return {t, std::nullopt};
}

}  // namespace

HostPort split_host_port(std::string_view host_text, uint16_t default_port) {
    const Split split = split_text(trim_white_space(host_text));
    HostPort out;
    out.host = std::string(split.host);
    // A port in the text counts only when the default is 0 or 443. "example.org:8443" gives 8443
    // with a default of 443, but 9000 with a default of 9000; the host loses its port suffix in
    // both cases.
    if (default_port == 0 || default_port == kHttpsPort) {
        out.port = split.port.value_or(kHttpsPort);
    } else {
        out.port = default_port;
    }
    return out;
}

std::string link_https_base_url(std::string_view host_text, uint16_t https_port) {
    const HostPort hp = split_host_port(host_text, https_port);
    std::string url = "https://" + hp.host;
    // 443 is what https implies, so it is left out and the same host gives the same URL with or
    // without it.
    if (hp.port != kHttpsPort) url += ":" + std::to_string(hp.port);
    return url;
}

std::string https_base_url(const Ticket& ticket) {
    return link_https_base_url(ticket.h, ticket.w);
}

}  // namespace vantoro::engine
