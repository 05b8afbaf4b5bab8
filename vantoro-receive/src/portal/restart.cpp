/*
 * Closes out a receive left over from an earlier run: one that was finishing becomes done and
 * yields a text to show, one that was scanning becomes done silently, any other stays untouched.
 */
#include "vantoro/receive/portal/restart.hpp"

namespace vantoro::receive {

std::string finish_not_confirmed_text(std::string_view reason) {
    return "The files are across, but the server did not confirm them: " + std::string(reason);
}

std::optional<std::string> settle_after_restart(Receive& receive) {
    if (receive.stage == stage::kFinishing) {
        receive.stage = stage::kDone;
        return finish_not_confirmed_text("Vantoro Desktop was closed before the server answered.");
    }
    if (receive.stage == stage::kScanning) receive.stage = stage::kDone;
    return std::nullopt;
}

}  // namespace vantoro::receive
