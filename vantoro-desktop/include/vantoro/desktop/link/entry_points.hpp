#pragma once
// The two ways links reach the running program besides the page and the
// first start: the deep-link event, whose payload lists absolute URLs, and a
// second start of the program, whose arguments are handed to this one. Both
// bring the window forward; what goes wrong reaches the user as the notice.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/desktop/jobs/app_state.hpp"

namespace vantoro::desktop {

// The deep-link event: `payload` is a JSON array of strings, each an
// absolute URL. Opens each URL's normal form in order, then shows the window
// once; a payload with anything else opens nothing and shows nothing.
void on_open_url_handler(const std::shared_ptr<AppState>& state, std::string_view payload,
                         const std::function<void()>& show_main_window);

// A second start's arguments (the program path first). Shows the window;
// then, when the state is there, opens the first argument that is a
// vantoro:// link once white space and double quotes are off its ends.
void on_second_instance(const std::shared_ptr<AppState>& state,
                        const std::vector<std::string>& arguments,
                        const std::function<void()>& show_main_window);

// A second start as the window receives it: the deep-link event that a
// start with exactly one vantoro: URL after the program path raises (see
// `handed_over_deep_link`), then `on_second_instance`. One link given that
// way reaches the opener twice, which opens it once.
void on_second_start(const std::shared_ptr<AppState>& state,
                     const std::vector<std::string>& arguments,
                     const std::function<void()>& show_main_window);

// The links of the first start (the program path first): the deep link the
// start carries, then the first link argument. The window is not shown:
// it is being built.
void open_start_links(const std::shared_ptr<AppState>& state,
                      const std::vector<std::string>& arguments);

// The first argument that, after white space and then double quotes are
// taken off both ends, begins with "vantoro://" in any letter case; later
// arguments are not looked at. `args` excludes the program path. An
// argument that is not valid UTF-8 matches too: opening refuses it.
std::optional<std::string> first_link_argument(std::span<const std::string> args);

// The deep-link rule for a start's arguments: exactly one after the program
// path, an absolute vantoro: URL; its normal form. `args` includes the
// program path.
std::optional<std::string> handed_over_deep_link(std::span<const std::string> args);

}  // namespace vantoro::desktop
