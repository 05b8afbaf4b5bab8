// Vantoro Desktop. Started with "--transfer-worker" as its first argument it
// runs one transfer without a window (the window process starts one such
// child per running transfer); otherwise it opens the window.

#include <csignal>
#include <cstdio>
#include <string_view>

#include "vantoro/desktop/worker/worker.hpp"
#include "vantoro/receive/global_init.hpp"

int main(int argc, char** argv) {
    // A peer or a reader that goes away shows up as a failed write, not as
    // the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    vantoro::receive::https_global_init();
    if (argc >= 2 && std::string_view(argv[1]) == "--transfer-worker")
        return vantoro::desktop::worker_main();
    std::fputs("vantoro-desktop: the window is not built yet\n", stderr);
    return 2;
}
