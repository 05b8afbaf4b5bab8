#pragma once
// What becomes of a portal send that the program was closed in the middle of
// closing: its finish or status request died with the process, and its upload
// token is gone with it, so it can never go on.

#include <optional>
#include <string>
#include <string_view>

#include "vantoro/receive/portal/records.hpp"

namespace vantoro::receive {

// "The files are across, but the server did not confirm them: {reason}", the
// job's message when a finish failed.
std::string finish_not_confirmed_text(std::string_view reason);

// For a job read back at start-up: a send cut off while "finishing" becomes
// "done" and gives the job message that says so; one cut off while "scanning"
// becomes "done" with its last receipt and no message. Any other stage is left
// alone. The job list's start-up load calls it for every job.
std::optional<std::string> settle_after_restart(Receive& receive);

}  // namespace vantoro::receive
