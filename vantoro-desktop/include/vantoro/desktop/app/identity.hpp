#pragma once
// Who the application is to the desktop, and the page it shows: fixed
// values of the program, nothing read from a file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantoro::desktop {

inline constexpr std::string_view kProductName = "Vantoro Desktop";
inline constexpr std::string_view kAppId = "io.vantoro.desktop";
inline constexpr std::string_view kAppDescription =
    "Vantoro Desktop: opens vantoro:// links and runs transfers at full speed";
inline constexpr int kWindowWidth = 480;
inline constexpr int kWindowHeight = 640;
inline constexpr int kWindowMinWidth = 400;
inline constexpr int kWindowMinHeight = 480;

// The page's origin: every address of the page begins with kPageBase.
inline constexpr std::string_view kPageScheme = "vantoro-app";
inline constexpr std::string_view kPageBase = "vantoro-app://app/";
inline constexpr std::string_view kPageStart = "index.html";
// Sent with every answer of the page's origin. The page reaches the core
// through the bridge only, never through the network.
inline constexpr std::string_view kContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; "
    "img-src 'self' data:; connect-src 'none'";

// The resource folders of the page's files and of the mark.
inline constexpr std::string_view kPageResources = "/io/vantoro/desktop/page";
inline constexpr std::string_view kMarkResource = "/io/vantoro/desktop/mark.png";

// The content type of a page file, by its extension.
std::string_view page_content_type(std::string_view path);

// True when `uri` is an address of the page's own origin.
bool is_page_address(std::string_view uri);

// The support line of the settings footer for a program version: present
// while the version's first number (before its first ".") is a number other
// than 0.
std::optional<std::string> support_status_line(std::string_view version);

// Whether the page may open `url` as an update: it begins with the vendor's
// web-site address, byte for byte.
bool is_vendor_address(std::string_view url);

}  // namespace vantoro::desktop
