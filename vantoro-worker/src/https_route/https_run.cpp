/*
 * Carries out one run over HTTPS, from its opening lines to its closing one. announce_https_route
 * sends uploads one entry after another through upload_run, or hands all downloads to a single
 * call. Both report through print_https_progress, which stores the count where the route driver
 * reads it and redraws the line under a lock. A run that was stopped is not an error: it comes
 * back with `completed` false.
 */
#include "vantoro/worker/https_route/https_run.hpp"

#include <mutex>

#include "vantoro/engine/engine.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/worker/route/lines.hpp"

namespace vantoro::desktop {

namespace {

// The console line of one run, redrawn from whichever data thread reports.
struct RunLine {
    std::mutex mutex;
    engine::StatusLine line;
};

void print_https_progress(RouteRun& run, RunLine& shown, uint64_t bytes) {
    // The count is stored, not added, so callers have to pass the running count of the whole run.
    run.done.store(bytes);
    std::lock_guard lk(shown.mutex);
    engine::draw_progress_line(shown.line, mono_now_ns(), bytes, 0, 0, 0, 0, "");
}

Result<HttpsRunEnd> upload_run(RouteRun& run, const std::vector<receive::UploadEntry>& entries,
                               const std::atomic<bool>& stop, RunLine& shown) {
    HttpsRunEnd end;
    // Only a single file can stop between its parts; the files of a folder
    // stop between files.
    const bool single = run.ticket.v < 2;
    // One counter serves all entries, so progress goes on from file to file instead of starting
    // again with each.
    std::atomic<uint64_t> total{0};
    const auto progress = [&](uint64_t bytes) { print_https_progress(run, shown, bytes); };
    for (const auto& entry : entries) {
        if (stop.load()) return end;
        auto up = receive::ticket_upload(run.client, run.ticket.s, entry, run.lanes,
                                         single ? &stop : nullptr, total, progress,
                                         receive::real_pacer(), run.limit.get());
        if (!up) return std::unexpected(std::move(up).error());
        end.bytes += up->bytes;
        // The bytes of an interrupted file are counted, but its name stays out of `finished`; a
        // later route would otherwise skip a file that is only partly there.
        if (up->kind == receive::UploadEnd::Interrupted) return end;
        end.finished.push_back(entry.remote_name);
    }
    // Reached only when no entry was stopped or failed, so the server is not told of an end while
    // files are still to come.
    VT_TRY(receive::post_done(run.client, run.ticket.s));
    end.completed = true;
    return end;
}

}  // namespace

std::vector<std::string> https_run_lines(const RouteRun& run) {
    // The word "https" goes with the lane count only when the job left the number open with 0.
    return {engine::lanes_line(run.lanes, run.job.lanes == 0 ? "https" : ""),
            engine::route_line("https", run.checking.load()),
            engine::note_line("connecting to " + engine::split_host_port(run.ticket.h, 0).host +
                              " over HTTPS")};
}

Result<HttpsRunEnd> announce_https_route(RouteRun& run, const std::atomic<bool>& stop) {
    for (const auto& line : https_run_lines(run)) print_line(line);
    RunLine shown;
    shown.line = engine::new_progress_line(true, run.name, run.total, mono_now_ns());
    HttpsRunEnd end;
    if (const auto* uploads = std::get_if<0>(&run.entries)) {
        end = VT_TRY(upload_run(run, *uploads, stop, shown));
    } else {
        const auto progress = [&](uint64_t bytes) { print_https_progress(run, shown, bytes); };
        auto down = VT_TRY(
            receive::ticket_download(run.client, run.ticket.s, std::get<1>(run.entries), run.lanes,
                                     stop, progress, receive::real_pacer(), run.limit.get()));
        end.bytes = down.bytes;
        end.completed = down.completed;
    }
    // Added, not stored, because a transfer can have several HTTPS runs with wire tries between
    // them; the driver takes this sum off the resumed bytes.
    run.https_bytes.fetch_add(end.bytes);
    if (end.completed) {
        std::lock_guard lk(shown.mutex);
        engine::print_done_line(shown.line, run.total);
    }
    return end;
}

}  // namespace vantoro::desktop
