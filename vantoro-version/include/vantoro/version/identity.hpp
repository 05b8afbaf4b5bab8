#pragma once
// The program's version, build id and identification text. The text is the
// user agent of every HTTPS request and the client name in the UDP hello.

#include <optional>
#include <string>
#include <string_view>

namespace vantoro::version {

inline constexpr std::string_view kVersion = "2.16.0";
inline constexpr std::string_view kBuildId = "276674e";
inline constexpr std::string_view kProductName = "vantoro-desktop";

// "vantoro-desktop/2.16.0 (linux; x86_64)": the platform word names the system
// the program really runs on. Built once per process.
const std::string& identification_text();

// "2.16.0 (276674e)", the version line shown in the settings.
std::string version_line();

// Which kind of client an identification text names.
enum class ClientComponent { Desktop, CommandLine };

// "Vantoro Desktop" or "the Vantoro command line".
std::string_view component_name(ClientComponent c);

// The parts of an identification text ("name/version (os; arch)").
struct ClientIdentity {
    ClientComponent component = ClientComponent::Desktop;
    std::string version;              // 1 to 64 characters
    std::optional<std::string> os;    // 1 to 32 characters
    std::optional<std::string> arch;  // 1 to 32 characters

    bool operator==(const ClientIdentity&) const = default;
};

// Nothing when the text does not name one of our clients with a version.
std::optional<ClientIdentity> parse_client_identity(std::string_view text);

}  // namespace vantoro::version
