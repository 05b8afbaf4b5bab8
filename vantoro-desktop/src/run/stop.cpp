/*
 * Stops worker processes and removes the partial files they leave. For a single job the server is
 * asked first and gets up to kStopWaitMs before the child process is terminated, all on a separate
 * thread. When everything stops at once, the children are terminated first, the requests then
 * share one deadline, and any child still there is killed. The stop reason is stored before the
 * child is signalled, so that whoever sees it end can tell why.
 */
#include "vantoro/desktop/run/stop.hpp"

#include <chrono>
#include <thread>

#include "vantoro/desktop/jobs/existing_target.hpp"
#include "vantoro/desktop/run/server_reports.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Waits while the request runs and the deadline has not passed.
void wait_for(const TicketStop* stop, Clock::time_point deadline, std::chrono::milliseconds step) {
    while (stop && !stop->done() && Clock::now() < deadline) std::this_thread::sleep_for(step);
}

// Both ends must fit: ".a.txt.vantoro-part" matches, but "a.txt.vantoro-part" doesn't, for want of
// the leading dot.
bool is_part_name(std::string_view name) {
    return name.starts_with(".") &&
           (name.ends_with(".vantoro-part") || name.ends_with(".vantoro-part.resume"));
}

}  // namespace

// The two locks are taken one after the other, never together. Without a child only the reason is
// recorded.
void stop_worker(WorkerControl& control, StopReason reason) {
    {
        std::lock_guard lock(control.stop_lock);
        control.stop = reason;
    }
    std::lock_guard lock(control.child_lock);
    if (control.child) control.child->terminate();
}

void spawn_stop_worker(std::shared_ptr<WorkerControl> control, StopReason reason,
                       const std::optional<TicketText>& ticket) {
    {
        // Set right away and not only in the thread below, as the worker might end by itself
        // during the wait.
        std::lock_guard lock(control->stop_lock);
        control->stop = reason;
    }
    // The thread body must be copyable; the request handle is shared.
    std::shared_ptr<TicketStop> request;
    if (auto r = spawn_ticket_stop(ticket, reason))
        request = std::make_shared<TicketStop>(std::move(*r));
    // With no request to wait for, the wait returns at once and the child is terminated without
    // delay.
    auto stopper = spawn_named("vantoro-stopper", [control, reason, request]() {
        wait_for(request.get(), Clock::now() + std::chrono::milliseconds(kStopWaitMs),
                 std::chrono::milliseconds(25));
        stop_worker(*control, reason);
    });
    if (stopper) stopper->detach();
}

void stop_all_workers(AppState& state) {
    std::vector<TicketStop> requests;
    std::vector<std::shared_ptr<WorkerControl>> stopped;
    {
        auto lock = state.lock();
        for (auto& ref : lock->jobs) {
            if (!ref->worker_control && !is_active(ref->state)) continue;
            Job& job = ref.edit();
            // Moving the control out detaches it from the job, while the list built here keeps it
            // alive for the final kill.
            if (auto control = std::move(job.worker_control)) {
                stop_worker(*control, StopReason::Pause);
                if (auto r = spawn_ticket_stop(job.ticket_text, StopReason::Pause))
                    requests.push_back(std::move(*r));
                stopped.push_back(std::move(control));
            }
            interrupted(job);
        }
        lock.save_jobs();
    }
    // One deadline covers all requests, so three slow ones take about as long as one, not three
    // times kStopWaitMs.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStopWaitMs);
    for (auto& r : requests) wait_for(&r, deadline, std::chrono::milliseconds(20));
    // Whatever still runs goes now: the process is about to end.
    for (auto& control : stopped) {
        std::lock_guard lock(control->child_lock);
        if (control->child) control->child->kill();
    }
}

// Errors are ignored throughout, since most of these paths may not exist. A single upload matches
// neither branch, so the user's own source file isn't touched.
void remove_partial_files(const Job& job) {
    std::error_code ec;
    const fs::path target = job.local / job.ticket.file_name;
    if (job.ticket.set) fs::remove_all(target / ".vantoro-held", ec);
    if (job.ticket.direction == "download" && job.ticket.set) {
        fs::remove_all(target / ".vantoro-part", ec);
        fs::remove(target / ".vantoro-part.resume", ec);
        std::vector<std::string> files;
        engine::list_folder_recursive(target, "", files);
        for (const auto& name : files) {
            size_t slash = name.rfind('/');
            // Names are relative to the target and may contain folders, so only the last part is
            // tested: "sub/.a.txt.vantoro-part" is judged as ".a.txt.vantoro-part". Finished files
            // stay.
            if (is_part_name(slash == std::string::npos ? name : name.substr(slash + 1)))
                fs::remove(target / name, ec);
        }
        fs::remove(target, ec);  // only when empty
    } else if (job.ticket.direction == "download") {
        const PartialFiles side = partial_file_paths(job.local, job.ticket.file_name);
        for (const auto& p : {side.part, side.resume, side.seed}) fs::remove(p, ec);
    }
}

}  // namespace vantoro::desktop
