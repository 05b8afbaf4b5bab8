#pragma once
// Finding links among the arguments the program was started with, by the
// first start or handed over by a second one.

#include <optional>
#include <span>
#include <string>

namespace vantoro::desktop {

// The first argument that, after white space and then double quotes are
// taken off both ends, begins with "vantoro://" in any letter case; later
// arguments are not looked at. `args` excludes the program path. An
// argument that is not valid UTF-8 never matches.
std::optional<std::string> first_link_argument(std::span<const std::string> args);

// A second start given exactly one argument after the program path that is
// an absolute vantoro: URL hands that URL over as a deep link: its normal
// form. `args` includes the program path.
std::optional<std::string> handed_over_deep_link(std::span<const std::string> args);

}  // namespace vantoro::desktop
