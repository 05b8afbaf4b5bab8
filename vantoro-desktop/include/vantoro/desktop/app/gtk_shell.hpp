#pragma once
// The shell over GTK: the main loop, the task pool, the system's file
// pickers, the browser and file manager through GIO and D-Bus, events to the
// page's view.

#include <gtk/gtk.h>

#include <optional>

#include "vantoro/desktop/app/page_view.hpp"
#include "vantoro/desktop/app/shell.hpp"
#include "vantoro/desktop/app/task_pool.hpp"

namespace vantoro::desktop {

class GtkShell : public Shell {
  public:
    // `app` may be null (tests): end_loop then quits the innermost loop of
    // gtk_main.
    GtkShell(GApplication* app, unsigned pool_threads);

    void set_page(PageView* page) { page_ = page; }

    void to_main(std::function<void()> work) override;
    void to_pool(std::function<void()> work) override;
    void pick(PickKind kind, std::function<void(std::vector<std::filesystem::path>)> done) override;
    Result<void> open_uri(std::string_view uri) override;
    Result<void> show_item(const std::filesystem::path& file) override;
    Result<void> open_folder(const std::filesystem::path& folder) override;
    void emit(std::string_view event, std::string payload_json) override;
    void end_loop() override;

  private:
    GApplication* app_;
    TaskPool pool_;
    PageView* page_ = nullptr;
    // Where the last accepted pick was; the next picker opens there.
    std::optional<std::filesystem::path> last_folder_;
};

}  // namespace vantoro::desktop
