/*
 * Turns what the system or a second start of the program hands over, a JSON list of URLs or a
 * command line, into calls of open_link_text. The returned messages are dropped here because
 * open_link_text has already put them in the state's notice. A second start first treats a
 * two-argument command line as a URL event and then searches the same arguments again, so one link
 * can arrive twice; the set of opened links keeps that from making two offers.
 */
#include "vantoro/desktop/link/entry_points.hpp"

#include "vantoro/desktop/link/absolute_url.hpp"
#include "vantoro/desktop/link/open_link.hpp"
#include "vantoro/util/ascii.hpp"
#include "vantoro/util/json_value.hpp"
#include "vantoro/util/json_writer.hpp"
#include "vantoro/util/white_space.hpp"

namespace vantoro::desktop {
namespace {

// One bad entry spoils the whole list: a non-string, a text that is no absolute URL or content
// after the array gives nullopt, so nothing is opened from a half-good payload.
std::optional<std::vector<std::string>> url_list(std::string_view payload) {
    auto doc = json::parse_document(payload);
    if (!doc || doc->trailing || !doc->root.is_array()) return std::nullopt;
    std::vector<std::string> urls;
    for (const auto& item : doc->root.items()) {
        if (!item.is_string()) return std::nullopt;
        auto url = parse_absolute_url(item.as_string());
        if (!url) return std::nullopt;
        urls.push_back(std::move(url->href));
    }
    return urls;
}

// A link that is not valid UTF-8 still counts: opening it refuses it with
// a sentence, as a pasted one is, instead of dropping it without a word.
bool is_link_argument(std::string_view arg) {
    std::string_view s = trim_white_space(arg);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return starts_with_ignoring_ascii_case(s, "vantoro://");
}

}  // namespace

void on_open_url_handler(const std::shared_ptr<AppState>& state, std::string_view payload,
                         const std::function<void()>& show_main_window) {
    auto urls = url_list(payload);
    // A refused payload leaves the window as it is, while an empty array still shows it.
    if (!urls) return;
    for (const auto& url : *urls) (void)open_link_text(state, url);
    if (show_main_window) show_main_window();
}

void on_second_instance(const std::shared_ptr<AppState>& state,
                        const std::vector<std::string>& arguments,
                        const std::function<void()>& show_main_window) {
    if (show_main_window) show_main_window();
    if (!state || arguments.empty()) return;
    // The search skips the program name. The empty check above has to come first, since subspan(1)
    // of an empty span is undefined.
    if (auto link = first_link_argument(std::span(arguments).subspan(1)))
        (void)open_link_text(state, *link);
}

void on_second_start(const std::shared_ptr<AppState>& state,
                     const std::vector<std::string>& arguments,
                     const std::function<void()>& show_main_window) {
    if (auto link = handed_over_deep_link(arguments)) {
        json::Writer payload(json::Style::Compact);
        // As a one-element array the link takes the same parsing path as a URL event.
        payload.begin_array().put(*link).end_array();
        on_open_url_handler(state, payload.take(), show_main_window);
    }
    on_second_instance(state, arguments, show_main_window);
}

void open_start_links(const std::shared_ptr<AppState>& state,
                      const std::vector<std::string>& arguments) {
    if (auto link = handed_over_deep_link(arguments)) (void)open_link_text(state, *link);
    if (arguments.empty()) return;
    if (auto link = first_link_argument(std::span(arguments).subspan(1)))
        (void)open_link_text(state, *link);
}

std::optional<std::string> first_link_argument(std::span<const std::string> args) {
    for (const auto& arg : args)
        if (is_link_argument(arg)) return arg;
    return std::nullopt;
}

std::optional<std::string> handed_over_deep_link(std::span<const std::string> args) {
    // The count includes the program name, so exactly one argument may follow it. The result is
    // the parsed href, where first_link_argument gives the argument as it was typed.
    if (args.size() != 2) return std::nullopt;
    auto url = parse_absolute_url(args[1]);
    if (!url || url->scheme != "vantoro") return std::nullopt;
    return std::move(url->href);
}

}  // namespace vantoro::desktop
