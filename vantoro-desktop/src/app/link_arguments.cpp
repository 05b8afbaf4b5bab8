/*
 * Finds vantoro links among program arguments in two ways: a loose prefix test over the whole
 * list, and a full parse when exactly one argument follows the program name.
 */
#include "vantoro/desktop/app/link_arguments.hpp"

#include "vantoro/desktop/link/absolute_url.hpp"
#include "vantoro/engine/util/white_space.hpp"
#include "vantoro/util/ascii.hpp"
#include "vantoro/util/utf8.hpp"

namespace vantoro::desktop {

namespace {
// White space and quotes are stripped only for the test; first_link_argument returns the argument
// as it came.
bool is_link_argument(std::string_view arg) {
    if (!valid_utf8(arg)) return false;
    std::string_view s = engine::trim_white_space(arg);
    while (s.starts_with('"')) s.remove_prefix(1);
    while (s.ends_with('"')) s.remove_suffix(1);
    return starts_with_ignoring_ascii_case(s, "vantoro://");
}
}  // namespace

std::optional<std::string> first_link_argument(std::span<const std::string> args) {
    for (const auto& arg : args)
        if (is_link_argument(arg)) return arg;
    return std::nullopt;
}

std::optional<std::string> handed_over_deep_link(std::span<const std::string> args) {
    if (args.size() != 2) return std::nullopt;
    auto url = parse_absolute_url(args[1]);
    if (!url || url->scheme != "vantoro") return std::nullopt;
    // The caller gets the parser's form of the link, not the raw argument.
    return url->href;
}

}  // namespace vantoro::desktop
