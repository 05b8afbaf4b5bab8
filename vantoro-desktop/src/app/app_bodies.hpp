#pragma once
// The bodies of the commands about the application itself: quitting, the
// two lines of the settings footer, the update check and its notice.

#include "vantoro/desktop/app/commands.hpp"

namespace vantoro::desktop::bodies {

void quit(Call call);
void support_status(Call call);
void build_version(Call call);
void open_update(Call call);
void dismiss_update(Call call);
void check_update(Call call);

inline constexpr std::string_view kNotADownloadAddress = "That is not a Vantoro download address.";

}  // namespace vantoro::desktop::bodies
