/*
 * Runs the program's GTK window from start to exit. run_window_app hands the arguments to a
 * GtkApplication, which delivers them to on_command_line in the process that owns the application
 * id: the first call builds the window, later ones pass their arguments to it. start_window wires
 * shell, state delivery, page and window in that order, then loads the saved state before the
 * page. The callbacks share one App on run_window_app's stack, which stays valid because the
 * process leaves by _exit.
 */
#include "vantoro/desktop/app/window_app.hpp"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vantoro/desktop/app/commands.hpp"
#include "vantoro/desktop/app/desktop_entry.hpp"
#include "vantoro/desktop/app/drops.hpp"
#include "vantoro/desktop/app/gtk_shell.hpp"
#include "vantoro/desktop/app/identity.hpp"
#include "vantoro/desktop/app/link_arguments.hpp"
#include "vantoro/desktop/app/state_delivery.hpp"
#include "vantoro/desktop/app/window_state.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/link/open_link.hpp"
#include "vantoro/desktop/run/runner.hpp"
#include "vantoro/desktop/store/checksums.hpp"
#include "vantoro/desktop/store/settings_folder.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

namespace {

// Only gtk is set before the main loop runs; start_window fills the rest on the first command
// line, so a signal may find state still null.
struct App {
    GtkApplication* gtk = nullptr;
    std::unique_ptr<GtkShell> shell;
    // The publisher given to the state refers to this object weakly: dropping it here would
    // silently end state updates to the page.
    std::shared_ptr<StateDelivery> delivery;
    std::unique_ptr<PageView> page;
    GtkWidget* window = nullptr;
    std::shared_ptr<AppState> state;
};

// Falls back from the user's configured download directory to an existing Downloads under home,
// then to home itself. GLib owns the strings it returns, so nothing is freed here.
fs::path default_download_folder() {
    if (const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        return downloads;
    fs::path home = g_get_home_dir();
    std::error_code ec;
    if (fs::is_directory(home / "Downloads", ec)) return home / "Downloads";
    return home;
}

std::optional<fs::path> running_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe;
}

// Copies the bytes into a string before the reference is dropped. A resource that is not found
// gives an empty string.
std::string mark_png() {
    GBytes* bytes = g_resources_lookup_data(std::string(kMarkResource).c_str(),
                                            G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return {};
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string png(data, size);
    g_bytes_unref(bytes);
    return png;
}

// _exit runs no destructors or exit handlers and does not flush stdio, hence the explicit fflush.
[[noreturn]] void could_not_start(const std::string& why) {
    std::fprintf(stderr, "Vantoro Desktop could not start: %s\n", why.c_str());
    std::fflush(nullptr);
    _exit(101);
}

// Loads the saved state, registers the link handler and opens the links the
// program was started with.
void setup_links(App& app, const std::vector<std::string>& args) {
    auto exe = running_executable();
    if (!exe) could_not_start("the program cannot find its own path");
    Store store{resolve_settings_folder(), std::make_shared<ChecksumCache>()};
    app.state = load_window_state(std::move(store), *exe, default_download_folder(),
                                  app.delivery->publisher());
    auto registered =
        register_link_handler(*exe, g_get_user_data_dir(), g_get_user_config_dir(), mark_png());
    if (!registered)
        std::fprintf(stderr, "vantoro-desktop: could not register vantoro:// links: %s\n",
                     registered.error().to_string().c_str());
    else if (*registered) {
        // Beside what start-up had to tell (a file set aside), not over it.
        auto lock = app.state->lock();
        lock->notice = lock->notice ? *lock->notice + " " + **registered : std::move(**registered);
    }
    open_start_links(app.state, args);
}

void start_window(App& app, const std::vector<std::string>& args) {
    // The order matters: delivery refers to the shell, and setup_links takes its publisher from
    // delivery.
    app.shell = std::make_unique<GtkShell>(G_APPLICATION(app.gtk), 4);
    app.delivery = std::make_shared<StateDelivery>(*app.shell);
    PageViewOptions options;
    options.resources = kPageResources;
    options.data_dir = fs::path(g_get_user_data_dir()) / kAppId;
    // Reads app.state at call time, not now: it is still null here and setup_links sets it before
    // the page is loaded.
    options.on_call = [&app](std::string_view name, std::string_view args_json, Reply& reply) {
        return dispatch_command(*app.shell, app.state, name, args_json, reply);
    };
    options.on_drag = [&app](std::string_view type, const std::vector<fs::path>& paths) {
        return drop_event_payload(app.state.get(), type, paths);
    };
    app.page = std::make_unique<PageView>(std::move(options));
    app.shell->set_page(app.page.get());
    app.window = make_main_window(app.gtk, *app.page,
                                  [&app] { return refuse_close(app.state.get(), *app.shell); });
    setup_links(app, args);
    app.page->load(kPageStart);
    gtk_widget_show_all(app.window);
}

// A non-null window means start-up was already entered. The 0 becomes the exit status of the
// process that sent the command line, also when that is a second one which only forwarded its
// arguments.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto& app = *static_cast<App*>(data);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    if (!app.window)
        start_window(app, args);
    else
        on_second_start(app.state, args, [&app] { show_main_window(app.window); });
    return 0;
}

// GLib calls this from the main loop, not inside the signal handler, so it may take locks and
// allocate.
gboolean on_terminate(gpointer data) {
    auto& app = *static_cast<App*>(data);
    if (app.state) stop_all_workers(*app.state);
    g_application_quit(G_APPLICATION(app.gtk));
    return G_SOURCE_REMOVE;
}

}  // namespace

// A null app gives a plain top-level window that belongs to no application.
GtkWidget* make_main_window(GtkApplication* app, PageView& page, std::function<bool()> keep_open) {
    GtkWidget* window = app ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, std::string(kProductName).c_str());
    gtk_window_set_default_size(w, kWindowWidth, kWindowHeight);
    GdkGeometry hints{};
    hints.min_width = kWindowMinWidth;
    hints.min_height = kWindowMinHeight;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf* mark =
            gdk_pixbuf_new_from_resource(std::string(kMarkResource).c_str(), nullptr)) {
        gtk_window_set_icon(w, mark);
        g_object_unref(mark);
    }
    gtk_container_add(GTK_CONTAINER(window), page.widget());
    using KeepOpen = std::function<bool()>;
    // The connection owns a heap copy of keep_open, which the destroy notify deletes when the
    // handler goes away. TRUE stops GTK from closing the window; FALSE lets the default handler
    // destroy it.
    g_signal_connect_data(
        window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            return (*static_cast<KeepOpen*>(data))() ? TRUE : FALSE;
        }),
        new KeepOpen(std::move(keep_open)),
        [](gpointer p, GClosure*) { delete static_cast<KeepOpen*>(p); }, GConnectFlags(0));
    return window;
}

void show_main_window(GtkWidget* window) {
    if (!window) return;
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
}

int run_window_app(std::vector<std::string> args) {
    App app;
    app.gtk = gtk_application_new(std::string(kAppId).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app.gtk, "command-line", G_CALLBACK(on_command_line), &app);
    // A logout or shutdown ends the window with SIGTERM: it pauses and saves
    // every transfer as the quit command does before the program ends.
    g_unix_signal_add(SIGTERM, on_terminate, &app);
    // These pointers lead into the strings of args, so args must stay unchanged while the
    // application runs. Two arguments give an argc of 2 and three pointers, the last one null.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int status =
        g_application_run(G_APPLICATION(app.gtk), static_cast<int>(args.size()), argv.data());
    // Task and job threads may still run: leave without tearing anything
    // down under them; every save was written when its change was made.
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace vantoro::desktop
