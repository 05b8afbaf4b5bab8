/*
 * Carries out the shell's requests with GTK and GIO: it moves work between the main thread and a
 * pool, shows file pickers, opens links and folders, passes events to the page and ends the main
 * loop. A picker returns at once and reports through a callback, whereas showing an item waits for
 * the file manager's reply. Showing an item falls back to opening its folder, which in turn goes
 * through the default application for the folder's address. Without a page, events are dropped and
 * pickers have no parent window.
 */
#include "vantoro/desktop/app/gtk_shell.hpp"

#include <unistd.h>

#include <cstdio>

#include "vantoro/util/utf8.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

namespace {
// Takes over the GError and frees it, so the caller must not touch it afterwards.
Error gerror_text(GError* error) {
    Error e(error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return e;
}

// What a picker is for: its title and the label of its accept button.
struct PickerWords {
    const char* title;
    // The underscore in these labels marks the letter that serves as the keyboard mnemonic.
    const char* accept;
};

PickerWords picker_words(PickKind kind) {
    switch (kind) {
        case PickKind::Folder:
            return {"Choose where to save", "_Save here"};
        case PickKind::File:
            return {"Choose the file to send", "_Choose"};
        case PickKind::Folders:
            return {"Choose folders to send", "_Add"};
        case PickKind::Files:
            return {"Choose files to send", "_Add"};
        case PickKind::Certificate:
            return {"Choose a certificate to trust", "_Add"};
    }
    return {"Choose", "_Choose"};
}

// A path that cannot be converted, such as a relative one, gives an empty string.
std::string file_uri(const fs::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}
}  // namespace

GtkShell::GtkShell(GApplication* app, unsigned pool_threads) : app_(app), pool_(pool_threads) {}

void GtkShell::to_main(std::function<void()> work) {
    invoke_on_main(std::move(work));
}

void GtkShell::to_pool(std::function<void()> work) {
    pool_.run(std::move(work));
}

// Cancelling calls done as well, with no paths, so the caller hears of either outcome. The
// callback holds this, so the shell must outlive an open dialog.
void GtkShell::pick(PickKind kind, std::function<void(std::vector<fs::path>)> done) {
    const bool folders = kind == PickKind::Folder || kind == PickKind::Folders;
    const PickerWords words = picker_words(kind);
    // Modal to the window, so it stays in front of it and the page waits.
    GtkWindow* parent = nullptr;
    if (page_) {
        GtkWidget* top = gtk_widget_get_toplevel(page_->widget());
        // For a widget not yet placed in a window, GTK returns its topmost ancestor, which may be
        // no window; hence the test before the cast.
        if (gtk_widget_is_toplevel(top)) parent = GTK_WINDOW(top);
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        words.title, parent,
        folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        words.accept, "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // The folder of the last pick while it is there, else home; never "Recent".
    std::error_code ec;
    // With an error code, is_directory answers false instead of throwing, so a folder that has
    // vanished leads to the home folder.
    const fs::path start = last_folder_ && fs::is_directory(*last_folder_, ec)
                               ? *last_folder_
                               : fs::path(g_get_home_dir());
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser),
                                         kind == PickKind::Folders || kind == PickKind::Files);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    if (kind == PickKind::Certificate) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, "Certificate");
        // Patterns are matched by case, hence both spellings.
        for (const char* pattern :
             {"*.pem", "*.crt", "*.cer", "*.der", "*.PEM", "*.CRT", "*.CER", "*.DER"})
            gtk_file_filter_add_pattern(filter, pattern);
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    using Done = std::function<void(std::vector<fs::path>)>;
    // What is remembered is the folder that holds the first choice: after picking /home/u/docs the
    // next picker starts in /home/u. A cancelled pick leaves the old value.
    done = [this, done = std::move(done)](std::vector<fs::path> paths) {
        if (!paths.empty()) last_folder_ = paths.front().parent_path();
        done(std::move(paths));
    };
    // The dialog and the callback outlive this function. The Done on the heap belongs to the
    // signal connection, which deletes it when the connection goes away.
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            std::vector<fs::path> paths;
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                for (GSList* f = files; f; f = f->next) {
                    gchar* path = g_file_get_path(G_FILE(f->data));
                    if (path) paths.emplace_back(path);  // entries that are not local are left out
                    g_free(path);
                }
                g_slist_free_full(files, g_object_unref);
            }
            (*static_cast<Done*>(data))(std::move(paths));
            // Gives back the reference from gtk_file_chooser_native_new. This can end the
            // connection and delete the callback, so it has to follow the call.
            g_object_unref(dialog);
        }),
        new Done(std::move(done)), [](gpointer p, GClosure*) { delete static_cast<Done*>(p); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

Result<void> GtkShell::open_uri(std::string_view uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(uri).c_str(), nullptr, &error))
        return std::unexpected(gerror_text(error));
    return {};
}

Result<void> GtkShell::show_item(const fs::path& file) {
    // The file manager's own interface selects the file; without one the
    // folder opens. The file itself is never opened.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
        const std::string uri = file_uri(file);
        const gchar* uris[] = {uri.c_str(), nullptr};
        // The format reads a string array up to a null pointer, hence the nullptr that closes
        // uris. The wait for a reply is limited to 5000 milliseconds.
        GVariant* result = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        g_object_unref(bus);
        if (result) {
            g_variant_unref(result);
            return {};
        }
    }
    // Errors from the bus or the call are dropped here; the caller gets the result of opening the
    // folder instead.
    if (error) g_error_free(error);
    return open_folder(file.parent_path());
}

Result<void> GtkShell::open_folder(const fs::path& path) {
    if (path.empty()) return fail("the transfer has no folder");
    // Anything there that is not a folder opens the folder that holds it:
    // handed to the default application, a file would be opened, or run.
    std::error_code ec;
    // status follows links, so a link to a folder counts as a folder. A path with nothing there is
    // passed on as well, since it holds no file to run. For a regular file /d/a.txt, /d is opened.
    const auto type = fs::status(path, ec).type();
    if (type == fs::file_type::directory || type == fs::file_type::not_found)
        return open_uri(file_uri(path));
    const fs::path folder = path.parent_path();
    if (!fs::is_directory(folder, ec))
        return fail("there is no folder at " + lossy_utf8(path.native()));
    return open_uri(file_uri(folder));
}

void GtkShell::emit(std::string_view event, std::string payload_json) {
    if (page_) page_->emit(event, payload_json);
}

// Which loop to end depends on who runs it: the application if there is one, otherwise the
// innermost gtk_main, which is running when the level is above 0.
void GtkShell::end_loop() {
    if (app_) {
        g_application_quit(app_);
    } else if (gtk_main_level() > 0) {
        gtk_main_quit();
    } else {
        // No loop to end: the saves are written, so leave at once.
        std::fflush(nullptr);
        // _exit runs no destructors or exit handlers and flushes no stdio buffers, hence the
        // fflush before it.
        _exit(0);
    }
}

}  // namespace vantoro::desktop
