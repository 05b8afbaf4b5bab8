#pragma once
// Whether the vendor has published a newer version of this program: the
// release record of the user's channel, fetched over HTTPS and compared with
// the running version. Nothing is stored; the answer lives in the page.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/util/error.hpp"

namespace vantoro::desktop {

struct AvailableUpdate {
    std::string version;  // as the release record gave it
    std::string url;      // the release page of a pre-release, else the download page
};

// The newer version, none when there is none or the versions do not
// compare, or the sentence of a failed check. Blocking: the connection must
// be made within `connect` and the whole exchange, body included, end
// within `whole`. `site` is the vendor's web-site address ("https://host/").
std::expected<std::optional<AvailableUpdate>, std::string> check_for_update(
    std::string_view site, bool beta, std::string_view running, std::string_view user_agent,
    std::chrono::milliseconds connect, std::chrono::milliseconds whole);

// The `version` text of a release record: an object whose one known key is
// `version` (a text, given once), or an array holding just that text.
Result<std::string> read_offered_version(std::string_view body);

// {"version": ..., "url": ...}
std::string available_update_json(const AvailableUpdate& update);

inline constexpr std::string_view kCouldNotCheckForUpdates = "Could not check for updates: ";
inline constexpr std::chrono::milliseconds kUpdateConnectLimit{10'000};
inline constexpr std::chrono::milliseconds kUpdateWholeLimit{20'000};

}  // namespace vantoro::desktop
