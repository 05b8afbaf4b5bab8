#pragma once
// GTK in this process on an X server and a session bus of its own: no other
// program's windows, and no service the desktop's bus would start for it.

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/session_bus.hpp"
#include "support/xvfb.hpp"

namespace vantoro::desktop::testing {

class GtkDisplay {
  public:
    // The bus keeps its socket in `folder`.
    explicit GtkDisplay(const std::filesystem::path& folder) : bus_(folder) {
        if (x_server_.display().empty() || bus_.address().empty()) return;
        ::setenv("DISPLAY", x_server_.display().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        // Settings the toolkit keeps (a file chooser's, for one) stay in memory.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        // The server may take a moment to take connections.
        for (int i = 0; i < 100 && !ready_; ++i) {
            ready_ = gtk_init_check(nullptr, nullptr);
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Whether GTK is connected; what failed when it is not.
    bool ready() const { return ready_; }
    std::string problem() const {
        if (x_server_.display().empty()) return "Xvfb did not start";
        if (bus_.address().empty()) return "dbus-daemon did not start";
        return "no connection to " + x_server_.display();
    }

  private:
    Xvfb x_server_;
    SessionBus bus_;
    bool ready_ = false;
};

}  // namespace vantoro::desktop::testing
