// Vantoro Desktop. Started with "--transfer-worker" as its first argument it
// runs one transfer without a window (the window process starts one such
// child per running transfer); otherwise it opens the window, or hands its
// arguments to the window already open.

#include <csignal>
#include <cstdio>
#include <string_view>

#include "vantoro/receive/global_init.hpp"
#include "vantoro/worker/worker.hpp"
#ifdef VANTORO_WINDOW
#include <string>
#include <vector>

#include "vantoro/desktop/app/hidden_arguments.hpp"
#include "vantoro/desktop/app/window_app.hpp"
#endif

int main(int argc, char** argv) {
    // A peer or a reader that goes away shows up as a failed write, not as
    // the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Decided before anything of the window is touched: a worker needs no
    // display, and gets its job on standard input, never as an argument.
    const bool worker = argc >= 2 && std::string_view(argv[1]) == "--transfer-worker";
#ifdef VANTORO_WINDOW
    // A link argument carries a ticket's secret: out of sight of other users
    // before any thread starts.
    std::vector<std::string> args;
    if (!worker) args = vantoro::desktop::take_arguments(argc, argv);
#endif
    vantoro::receive::https_global_init();
    if (worker) return vantoro::desktop::worker_main();
#ifdef VANTORO_WINDOW
    return vantoro::desktop::run_window_app(std::move(args));
#else
    std::fputs("vantoro-desktop: this build has no window\n", stderr);
    return 2;
#endif
}
