#pragma once
// The web view that shows the page: its own origin served from the
// program's resources with the content policy, the bridge the page calls the
// core through, events to the page, drops, and nothing but the page: every
// navigation elsewhere and every new window is refused.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/desktop/app/shell.hpp"

namespace vantoro::desktop {

struct PageViewOptions {
    // The resource folder whose files are the page's origin.
    std::string resources;
    // Where the view keeps local storage and its other website data.
    std::filesystem::path data_dir;
    // One call of the page, on the main loop. Return false when the name is
    // no command; the view then answers with unknown_command_text.
    std::function<bool(std::string_view name, std::string_view args_json, Reply& reply)> on_call;
    // Files dragged over the view: the drop event's payload for the page.
    std::function<std::string(std::string_view type, const std::vector<std::filesystem::path>&)>
        on_drag;
};

class PageView {
  public:
    explicit PageView(PageViewOptions options);
    ~PageView();
    PageView(const PageView&) = delete;
    PageView& operator=(const PageView&) = delete;

    GtkWidget* widget() const { return GTK_WIDGET(view_); }
    WebKitWebView* view() const { return view_; }

    // Loads a file of the page's origin ("index.html").
    void load(std::string_view path);
    // Sends an event to the page; the payload is JSON text, handed to the
    // page as an argument. Main loop only.
    void emit(std::string_view event, std::string_view payload_json);

  private:
    struct Glue;
    PageViewOptions options_;
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<Glue> glue_;
};

// Queues `work` to run on the main loop; callable from any thread.
void invoke_on_main(std::function<void()> work);

}  // namespace vantoro::desktop
