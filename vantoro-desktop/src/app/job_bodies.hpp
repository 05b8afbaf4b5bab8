#pragma once
// The bodies of the commands on one job or offer of the list: dismissing an
// offer, pausing, cancelling, resuming, starting at once, removing, switching
// the protocol back to automatic, changing a running job's lanes and
// answering its question about files that differ.

#include "vantoro/desktop/app/commands.hpp"

namespace vantoro::desktop::bodies {

void dismiss(Call call);
void pause(Call call);
void cancel(Call call);
void change_lanes(Call call);
void resolve_clashes(Call call);
void resume(Call call);
void start_now(Call call);
void remove(Call call);
void use_automatic(Call call);

inline constexpr std::string_view kSendRestFromLink =
    "To send the rest, open the link again from the email or page you got it from, and choose "
    "Send with Vantoro Desktop.";
inline constexpr std::string_view kOpenLinkAgain =
    "To go on, open the link again from the server and choose Vantoro Desktop.";

}  // namespace vantoro::desktop::bodies
