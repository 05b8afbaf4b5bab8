// What one published state costs the window's main thread when the core
// publishes ten times a second into the real page: the program's own page
// files in the real web view, under an X server and a session bus of the
// benchmark's own, with 1,000 finished transfers beside a running folder
// upload of 10,000 planned files whose file list is open. States are written
// on the publishing thread as the job threads write them; the main thread
// takes each one from its queue and hands it to the view.
//
// Reported: states published and delivered (a newer state replaces one not
// yet delivered), the main thread's hand-over per state (median and 95th
// percentile, wall and processor time), and the main thread's processor time
// per delivered state, also with the same wait's time without states taken
// off, as a share of the second between a running transfer's status lines.
//
// Usage: vantoro-bench-page_delivery [SECONDS]   (default 20; needs Xvfb)

#include <gtk/gtk.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "support/gtk_display.hpp"
#include "vantoro/desktop/app/commands.hpp"
#include "vantoro/desktop/app/gtk_shell.hpp"
#include "vantoro/desktop/app/identity.hpp"
#include "vantoro/desktop/app/state_delivery.hpp"
#include "vantoro/desktop/app/window_app.hpp"
#include "vantoro/desktop/jobs/pump.hpp"

using namespace vantoro::desktop;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kNow = 1'767'000'000;

double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The shell, timing each hand-over of an event to the view.
struct TimedShell : GtkShell {
    TimedShell() : GtkShell(nullptr, 2) {}
    void emit(std::string_view event, std::string payload_json) override {
        const auto start = Clock::now();
        const double cpu = thread_cpu_ms();
        const size_t bytes = payload_json.size();
        GtkShell::emit(event, std::move(payload_json));
        if (event == "state") {
            std::lock_guard lock(mutex);
            handovers_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            handover_cpu_ms.push_back(thread_cpu_ms() - cpu);
            state_bytes = bytes;
        }
    }
    std::mutex mutex;
    std::vector<double> handovers_ms;
    std::vector<double> handover_cpu_ms;
    size_t state_bytes = 0;
};

std::vector<Job> jobs() {
    std::vector<Job> out;
    Job folder;
    folder.id = 1;
    folder.ticket.host = "files.example.com";
    folder.ticket.direction = "upload";
    folder.ticket.folder = true;
    folder.ticket.file_name = "Reel 2";
    folder.ticket.remote_path = "inbox/Reel 2";
    folder.ticket.size = 40'000'000'000;
    folder.local = "/home/user/Videos";
    folder.items = {"/home/user/Videos/Reel 2"};
    std::vector<PlannedFile> files;
    for (int i = 0; i < 500; ++i)  // the job keeps the first 500 of its files
        files.push_back(
            {"Reel 2/day " + std::to_string(i % 20) + "/clip-" + std::to_string(i) + ".mov",
             4'000'000 + static_cast<uint64_t>(i)});
    folder.files = std::move(files);
    folder.file_count = 10'000;
    folder.state = JobState::Running;
    folder.started_at = kNow - 60;
    folder.ticket_text = "ticket";
    out.push_back(std::move(folder));
    for (uint64_t i = 0; i < 1'000; ++i) {
        Job j;
        j.id = 10 + i;
        j.ticket.host = "files.example.com";
        j.ticket.direction = "download";
        j.ticket.file_name = "file-" + std::to_string(i + 1) + ".iso";
        j.ticket.remote_path = "f/" + j.ticket.file_name;
        j.ticket.size = 1'000'000'000 + i;
        j.local = "/home/user/Downloads";
        j.state = i % 9 == 8 ? JobState::Cancelled : JobState::Done;
        j.done = j.ticket.size;
        j.verified = i % 2 == 0;
        j.started_at = kNow - 600 - i * 3600;
        j.finished_at = kNow - i * 3600;
        j.moved_secs = 60;
        j.moved_bytes = 1'000'000'000;
        out.push_back(std::move(j));
    }
    return out;
}

// Runs a script in the page; its result as text ("" when it failed).
std::string run_script(PageView& page, const std::string& body) {
    struct Out {
        bool done = false;
        std::string text;
    };
    auto out = std::make_shared<Out>();
    webkit_web_view_call_async_javascript_function(
        page.view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer p) {
            std::unique_ptr<std::shared_ptr<Out>> held(static_cast<std::shared_ptr<Out>*>(p));
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, nullptr);
            if (v) {
                gchar* s = jsc_value_to_string(v);
                (*held)->text = s ? s : "";
                g_free(s);
                g_object_unref(v);
            }
            (*held)->done = true;
        },
        new std::shared_ptr<Out>(out));
    while (!out->done) g_main_context_iteration(nullptr, TRUE);
    return out->text;
}

// Runs the main loop for `period`, sleeping while it has nothing to do; the
// main thread's processor time it took.
double main_loop_for(std::chrono::duration<double> period) {
    const double cpu = thread_cpu_ms();
    bool over = false;
    g_timeout_add(
        static_cast<guint>(period.count() * 1000),
        +[](gpointer p) -> gboolean {
            *static_cast<bool*>(p) = true;
            return G_SOURCE_REMOVE;
        },
        &over);
    while (!over) g_main_context_iteration(nullptr, TRUE);
    return thread_cpu_ms() - cpu;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    const fs::path folder =
        fs::temp_directory_path() / ("vantoro-page-delivery-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    vantoro::desktop::testing::GtkDisplay display(folder / "bus");
    if (!display.ready()) {
        std::fprintf(stderr, "page_delivery: %s\n", display.problem().c_str());
        return 1;
    }

    TimedShell shell;
    auto delivery = std::make_shared<StateDelivery>(shell);
    auto state = load_state(Store{}, "/bin/true", folder, delivery->publisher());
    {
        auto lock = state->lock();
        lock->settings.welcomed = true;
        for (auto& j : jobs()) lock->jobs.emplace_back(std::move(j));
        lock->next_id = 2'000;
    }
    PageViewOptions options;
    options.resources = std::string(kPageResources);
    options.data_dir = folder / "data";
    options.on_call = [&](std::string_view name, std::string_view args, Reply& reply) {
        return dispatch_command(shell, state, name, args, reply);
    };
    PageView page(std::move(options));
    shell.set_page(&page);
    GtkWidget* window = make_main_window(nullptr, page, [] { return false; });
    page.load(kPageStart);
    gtk_widget_show_all(window);

    // The page has drawn the list; open the upload's file list.
    for (;;) {
        const std::string cards =
            run_script(page, "return document.querySelectorAll('[data-job]').length;");
        if (!cards.empty() && cards != "0") break;
        main_loop_for(100ms);
    }
    run_script(page,
               "const b = [...document.querySelectorAll('button')].find((b) => b.textContent === "
               "'Show files'); if (b) b.click(); return !!b;");
    main_loop_for(1s);
    const double idle_cpu = main_loop_for(std::chrono::duration<double>(seconds));

    // Publishing: the running upload moves on ten times a second.
    std::atomic<bool> stop{false};
    std::atomic<int> published{0};
    std::vector<double> write_ms;
    std::thread publisher([&] {
        auto next = Clock::now();
        for (uint64_t i = 1; !stop; ++i) {
            {
                auto lock = state->lock();
                Job& j = lock->jobs[0].edit();
                j.done = i * 40'000'000;
                j.lead_bytes = j.done;
                j.rate_bps = 900e6 + static_cast<double>(i % 7) * 1e6;
            }
            const auto start = Clock::now();
            pump_jobs(*state);
            write_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            ++published;
            next += 100ms;
            std::this_thread::sleep_until(next);
        }
    });
    {
        std::lock_guard lock(shell.mutex);
        shell.handovers_ms.clear();
        shell.handover_cpu_ms.clear();
    }
    const double busy_cpu = main_loop_for(std::chrono::duration<double>(seconds));
    stop = true;
    publisher.join();
    main_loop_for(500ms);

    std::vector<double> handovers, handover_cpu;
    size_t state_bytes = 0;
    {
        std::lock_guard lock(shell.mutex);
        handovers = shell.handovers_ms;
        handover_cpu = shell.handover_cpu_ms;
        state_bytes = shell.state_bytes;
    }
    const size_t delivered = handovers.size();
    const std::string drawn =
        run_script(page, "return document.querySelectorAll('#main [data-job]').length;");
    std::printf(
        "%.0f s at 10 states a second: %d published, %zu delivered (%s cards drawn), "
        "%zu bytes each\n",
        seconds, published.load(), delivered, drawn.c_str(), state_bytes);
    std::printf("writing a state (publishing thread): median %.2f ms, p95 %.2f ms\n",
                percentile(write_ms, 0.5), percentile(write_ms, 0.95));
    std::printf(
        "hand-over to the view (main thread): median %.2f ms, p95 %.2f ms; processor "
        "time median %.2f ms, p95 %.2f ms\n",
        percentile(handovers, 0.5), percentile(handovers, 0.95), percentile(handover_cpu, 0.5),
        percentile(handover_cpu, 0.95));
    const double per_state = delivered ? busy_cpu / delivered : 0;
    const double above_idle = delivered ? (busy_cpu - idle_cpu) / delivered : 0;
    std::printf(
        "main thread processor time: %.0f ms over the run, %.0f ms over as long without "
        "states\n",
        busy_cpu, idle_cpu);
    std::printf(
        "per delivered state: %.2f ms (%.2f %% of 1 s), %.2f ms above the quiet wait "
        "(%.2f %% of 1 s)\n",
        per_state, per_state / 10, above_idle, above_idle / 10);
    gtk_widget_destroy(window);
    shell.set_page(nullptr);
    fs::remove_all(folder);
    return 0;
}
