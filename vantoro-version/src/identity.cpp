#include "vantoro/version/identity.hpp"

namespace vantoro::version {

namespace {
constexpr std::string_view platform_word() {
#if defined(__linux__)
    return "linux";
#elif defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "unknown";
#endif
}

constexpr std::string_view arch_word() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}
}  // namespace

const std::string& identification_text() {
    static const std::string text = "vantoro-desktop/" + std::string(kVersion) + " (" +
                                    std::string(platform_word()) + "; " +
                                    std::string(arch_word()) + ")";
    return text;
}

std::string version_line() {
    return std::string(kVersion) + " (" + std::string(kBuildId) + ")";
}

}  // namespace vantoro::version
