#pragma once
// Making the program the user's handler of vantoro:// links: a desktop entry
// in the user's applications folder, the mark as its icon, and the default
// handler of x-scheme-handler/vantoro in the user's mimeapps.list.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/util/error.hpp"

namespace vantoro::desktop {

inline constexpr std::string_view kLinkMimeType = "x-scheme-handler/vantoro";

// The Exec value that starts `exe` with the link: the path in double quotes
// by the Desktop Entry rules, then %u. None for a path a desktop entry
// cannot carry (not UTF-8, or holding a control character).
std::optional<std::string> desktop_exec_line(const std::filesystem::path& exe);

// The whole desktop entry.
std::string desktop_entry_text(std::string_view exec_line);

// mimeapps.list text with `mime` handled by default by `desktop_id`; every
// other line kept.
std::string with_default_handler(std::string_view mimeapps, std::string_view mime,
                                 std::string_view desktop_id);

// Writes the entry, the icon and the default handler. `data_home` and
// `config_home` are the XDG folders; `icon_png` the mark's bytes.
// mimeapps.list is written only when its line for links is missing or
// wrong, through a link into the file it names, durably. When the list is
// there but cannot be read nothing is written, and the answer is the
// sentence that tells the user so.
Result<std::optional<std::string>> register_link_handler(const std::filesystem::path& exe,
                                                         const std::filesystem::path& data_home,
                                                         const std::filesystem::path& config_home,
                                                         std::string_view icon_png);

}  // namespace vantoro::desktop
