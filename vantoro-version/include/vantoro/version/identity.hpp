#pragma once
// The program's version, build id and identification text. The text is the
// user agent of every HTTPS request and the client name in the UDP hello.

#include <string>
#include <string_view>

namespace vantoro::version {

inline constexpr std::string_view kVersion = "2.16.0";
inline constexpr std::string_view kBuildId = "276674e";

// "vantoro-desktop/2.16.0 (linux; x86_64)": the platform word names the system
// the program really runs on.
const std::string& identification_text();

// "2.16.0 (276674e)", the version line shown in the settings.
std::string version_line();

}  // namespace vantoro::version
