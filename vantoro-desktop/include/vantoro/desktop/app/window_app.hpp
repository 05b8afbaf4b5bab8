#pragma once
// The window application: one instance per user session, its one window
// with the page, start-up, the close check and links handed over by later
// starts.

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "vantoro/desktop/app/page_view.hpp"

namespace vantoro::desktop {

// Runs the window application until it ends; the process's exit status. A
// second start hands its arguments to the running instance and ends with 0.
// `args` are the program's arguments, the program path first, taken out of
// the process's own argument area (`take_arguments`).
int run_window_app(std::vector<std::string> args);

// The main window around the page: title, size, minimum size, the mark.
// `keep_open` is asked on every close request and refuses it with true.
GtkWidget* make_main_window(GtkApplication* app, PageView& page, std::function<bool()> keep_open);

// Brings the window to the front: restored, shown, focused.
void show_main_window(GtkWidget* window);

}  // namespace vantoro::desktop
