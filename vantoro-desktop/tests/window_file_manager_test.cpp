// Showing a finished file: the window asks the file manager on the session
// bus to select it, and opens its folder when no file manager answers.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "jobs_fixture.hpp"
#include "support/session_bus.hpp"
#include "vantoro/desktop/app/gtk_shell.hpp"

namespace vantoro::desktop {
namespace {

namespace fs = std::filesystem;

// The shell with the browser call recorded instead of made.
struct RecordingShell : GtkShell {
    RecordingShell() : GtkShell(nullptr, 1) {}
    Result<void> open_uri(std::string_view uri) override {
        // The view is copied into a string of its own, since the text it points at need not
        // outlive the call.
        opened.emplace_back(uri);
        return {};
    }
    std::vector<std::string> opened;
};

// A file manager on the bus that records what it was asked to show.
class StubFileManager {
  public:
    explicit StubFileManager(const std::string& address) {
        // The future is taken before the thread starts, and the constructor returns only after
        // serve has exported the object and asked for the name. A test can therefore call the bus
        // straight away without racing the stub's start.
        auto serving = ready_.get_future();
        thread_ = std::thread([this, address] { serve(address); });
        serving.wait();
    }
    ~StubFileManager() {
        // The loop runs on the other thread, so it is told to quit from here and then joined. The
        // join must finish before the members go, because serve and its method handler use them
        // through this.
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    std::vector<std::string> shown() {
        // Calls are recorded on the serving thread while the test reads on its own, so the list is
        // copied out under the lock.
        std::lock_guard lock(mutex_);
        return shown_;
    }

  private:
    void serve(const std::string& address) {
        GMainContext* context = g_main_context_new();
        // GDBus delivers method calls to the context that is the thread's default when the object
        // is registered. This push must come before the registration, or the calls would wait on a
        // context this thread's loop does not run.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' direction='in'/>"
            "<arg type='s' direction='in'/></method></interface></node>",
            nullptr);
        // The handler captures nothing so that it can become a plain C function pointer; the stub
        // reaches it through the data argument given at registration.
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<StubFileManager*>(data);
                GVariantIter* uris = nullptr;
                const gchar* startup = nullptr;
                // The "as" part yields a new iterator that has to be freed, while "&s" only
                // borrows text from the message. That is why each address is copied into shown_
                // below.
                g_variant_get(parameters, "(as&s)", &uris, &startup);
                const gchar* uri = nullptr;
                while (g_variant_iter_next(uris, "&s", &uri)) {
                    std::lock_guard lock(self->mutex_);
                    self->shown_.emplace_back(uri);
                }
                g_variant_iter_free(uris);
                // The reply goes out after all addresses are recorded, so a caller that has its
                // answer finds them in shown(). ShowItems returns nothing, hence the null value.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        // The name is requested after the object is registered, so nobody can find the name and
        // then meet a missing object.
        GVariant* owned = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (owned) g_variant_unref(owned);
        ready_.set_value();
        g_main_loop_run(loop_);
        g_dbus_node_info_unref(node);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);  // the name goes with it
        g_object_unref(bus);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread thread_;
    // It is written by the serving thread and read by the destructor on the test's thread.
    std::atomic<GMainLoop*> loop_{nullptr};
    std::promise<void> ready_;
    std::mutex mutex_;
    std::vector<std::string> shown_;
};

TEST(FileManager, AFileIsShownSelectedOrElseItsFolderOpens) {
    const fs::path folder = testing::scratch_folder();
    testing::SessionBus bus(folder / "bus");
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    const fs::path file = folder / "new files" / "report 1.pdf";
    // Only the folder name made here has a space to encode: "new files" becomes "new%20files", as
    // "report 1.pdf" becomes "report%201.pdf" below.
    const std::string folder_uri = "file://" + (folder / "new%20files").string();

    {
        // The inner scope matters: leaving it destroys the manager, which closes its connection
        // and gives up its name, so the second half runs on the same bus with nobody answering.
        StubFileManager manager(bus.address());
        RecordingShell shell;
        ASSERT_TRUE(shell.show_item(file));
        EXPECT_EQ(manager.shown(), std::vector<std::string>{folder_uri + "/report%201.pdf"});
        EXPECT_TRUE(shell.opened.empty());
    }
    // Without a file manager on the bus the folder opens.
    RecordingShell shell;
    ASSERT_TRUE(shell.show_item(file));
    EXPECT_EQ(shell.opened, std::vector<std::string>{folder_uri});
    fs::remove_all(folder);
}

TEST(FileManager, OpeningAFolderNeverOpensAFile) {
    const fs::path folder = testing::scratch_folder();
    testing::put_file(folder / "run.sh", "#!/bin/sh\n");
    fs::create_directories(folder / "sub");
    fs::create_symlink(folder / "run.sh", folder / "link");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    const std::string uri = "file://" + folder.string();
    struct Case {
        fs::path path;
        std::string opened;
    };
    const Case cases[] = {
        {folder / "sub", uri + "/sub"},
        {folder / "run.sh", uri},  // a file: the folder that holds it
        {folder / "link", uri},    // a link to a file likewise
        {folder / "pipe", uri},
        {folder / "gone", uri + "/gone"},  // nothing there to run
    };
    // A fresh shell for each case keeps its list to that case alone, so the comparison also proves
    // that exactly one address was opened.
    for (const auto& c : cases) {
        RecordingShell shell;
        EXPECT_TRUE(shell.open_folder(c.path)) << c.path;
        EXPECT_EQ(shell.opened, std::vector{c.opened}) << c.path;
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace vantoro::desktop
