#pragma once
// The settings folder and the checksum cache kept beside it.

#include <filesystem>
#include <memory>
#include <optional>

namespace vantoro::desktop {

class ChecksumCache;

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kJobsFile = "transfers.json";
inline constexpr std::string_view kChecksumsFile = "checksums.json";
inline constexpr std::string_view kCertificatesFile = "trusted-certificates.pem";

struct Store {
    std::optional<std::filesystem::path> folder{};  // none: nothing is read or written
    std::shared_ptr<ChecksumCache> checksums{};     // has its own lock
};

}  // namespace vantoro::desktop
