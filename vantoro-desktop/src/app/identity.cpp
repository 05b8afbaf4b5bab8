/*
 * Answers small questions about page files, addresses and versions from fixed tables and prefixes,
 * keeping no state.
 */
#include "vantoro/desktop/app/identity.hpp"

#include "vantoro/version/release.hpp"
#include "vantoro/version/rules.hpp"

namespace vantoro::desktop {

std::string_view page_content_type(std::string_view path) {
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".woff2", "font/woff2"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
    };
    // The first matching suffix wins and case counts: "a/app.js" gives the JavaScript type,
    // "APP.JS" the fallback below.
    for (const auto& t : kTypes)
        if (path.ends_with(t.ext)) return t.type;
    return "application/octet-stream";
}

bool is_page_address(std::string_view uri) {
    return uri.starts_with(kPageBase);
}

// Looks only at the text before the first dot, or at all of it when there is none: "1.4" is judged
// by "1". A major number of 0, or one that does not parse, gives no line.
std::optional<std::string> support_status_line(std::string_view version) {
    auto major = version::parse_release_number(version.substr(0, version.find('.')));
    if (!major || *major == 0) return std::nullopt;
    return "Support: Current.";
}

bool is_vendor_address(std::string_view url) {
    return url.starts_with(version::kVendorSite);
}

}  // namespace vantoro::desktop
