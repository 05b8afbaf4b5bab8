/*
 * Turns link offers into jobs, and starts, queues, pauses and cancels those jobs. A new job is
 * checked and planned before the state lock is taken; one locked section then removes the offer
 * and stores the job, so an offer can't be used twice. Starting a job builds the worker's request
 * and hands it to a detached thread. The calls that act on an existing job change it under the
 * lock, and only after releasing it signal a worker or pump the queue.
 */
#include <sys/stat.h>

#include <cstring>

#include "vantoro/desktop/jobs/chosen_items.hpp"
#include "vantoro/desktop/jobs/new_link_page.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/run/clash_sorting.hpp"
#include "vantoro/desktop/run/job_helpers.hpp"
#include "vantoro/desktop/run/job_thread.hpp"
#include "vantoro/desktop/run/one_file_check.hpp"
#include "vantoro/desktop/run/run_worker.hpp"
#include "vantoro/desktop/run/runner.hpp"
#include "vantoro/desktop/run/server_copy.hpp"
#include "vantoro/desktop/run/server_reports.hpp"
#include "vantoro/desktop/run/stop.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/util/ascii.hpp"
#include "vantoro/util/thread.hpp"
#include "vantoro/util/utf8.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

namespace {

size_t running_count(const SharedState& shared) {
    size_t n = 0;
    for (const auto& job : shared.jobs) n += job->state == JobState::Running;
    return n;
}

// The limit doesn't apply in the Now mode. Otherwise, if the clamped limit is 2, two running jobs
// fill the slots and a third has to queue.
bool slots_full(const SharedState& shared) {
    return shared.settings.start_mode != StartMode::Now &&
           running_count(shared) >= clamp_parallel(shared.settings.parallel);
}

// Widened before multiplying, so the product is formed in 64 bits: 25 becomes 25000000, and 0
// stays 0.
uint64_t speed_bps(const Settings& s) {
    return uint64_t{s.speed_limit_mbps} * 1000000;
}

}  // namespace

// Each refusal returns before the offer is erased, so a failed attempt leaves it in the list to be
// tried again. The caller must not hold the state lock, which is taken here.
std::expected<void, std::string> create_job_from_offer(std::shared_ptr<AppState> state,
                                                       LinkOffer offer) {
    TicketView ticket = offer.ticket;
    std::vector<fs::path> items;
    items.reserve(offer.items.size());
    for (const auto& item : offer.items) items.push_back(item.path);
    // Paths reach the worker's job and the saved list as text.
    for (const auto& item : items)
        if (!valid_utf8(item.native())) return std::unexpected(std::string(kInvalidPathText));
    if (offer.local && !valid_utf8(offer.local->native()))
        return std::unexpected(std::string(kInvalidPathText));

    fs::path local;
    std::optional<JobPlan> plan;
    // Settles what job.local means for each kind: the parent of the first chosen item for a folder
    // ticket (/data/trip gives /data), the destination folder for a download, and the file itself
    // for a single upload.
    if (ticket.folder) {
        if (items.empty())
            return std::unexpected(std::string("Choose files or folders to send first."));
        auto walked = plan_send(items, {});
        if (!walked)
            return std::unexpected("Vantoro cannot read what was chosen: " +
                                   walked.error().to_string());
        plan = std::move(*walked);
        local = items.front().parent_path();
    } else if (!offer.local) {
        return std::unexpected(std::string("Choose a file to send first."));
    } else if (ticket.direction == "download") {
        local = *offer.local;
        std::error_code ec;
        // A folder that already exists is no error here, so only a path that can't be used stops
        // the download.
        fs::create_directories(local, ec);
        if (ec)
            return std::unexpected("Vantoro cannot use the folder " + local.string() + ": " +
                                   ec.message());
    } else {
        local = *offer.local;
        struct stat st{};
        if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return std::unexpected(local.string() + " is not a file Vantoro can send.");
        // A ticket without a size takes the size on disk; any other value is kept.
        if (ticket.size == 0) ticket.size = static_cast<uint64_t>(st.st_size);
        if (!offer.receive) name_after_chosen_file(ticket, local);
    }

    uint64_t id = 0;
    std::shared_ptr<WorkerControl> control;
    uint64_t speed = 0;
    {
        auto lock = state->lock();
        // The offer came in by value, so its id in the list decides whether it is still open. A
        // second call for the same offer finds nothing and stops here.
        auto found = std::find_if(lock->offers.begin(), lock->offers.end(),
                                  [&](const LinkOffer& o) { return o.id == offer.id; });
        if (found == lock->offers.end())
            return std::unexpected(std::string("This link has already been used or dismissed."));
        // Continuing a job that is still active would run two workers on one
        // destination: the user follows or starts that job instead.
        if (offer.continues) {
            if (JobRef* old = lock->find_job(*offer.continues)) {
                if ((*old)->state == JobState::Running)
                    return std::unexpected((*old)->ticket.file_name +
                                           " is already being copied. Follow it in the list.");
                if ((*old)->state == JobState::Queued)
                    return std::unexpected(
                        (*old)->ticket.file_name +
                        " is already in the queue. Press Start now on it to copy it at once.");
            }
        }
        // Nothing below can refuse the job any more, so the offer can go.
        std::erase_if(lock->offers, [&](const LinkOffer& o) { return o.id == offer.id; });

        auto& hosts = lock->settings.known_hosts;
        // Hosts are compared without case and stored in lowercase, so Files.Example adds no second
        // entry beside files.example.
        if (std::none_of(hosts.begin(), hosts.end(), [&](const std::string& h) {
                return equals_ignoring_ascii_case(h, ticket.host);
            })) {
            hosts.push_back(ascii_lowercase(ticket.host));
        }
        lock.save_settings();

        Job job;
        job.ticket = ticket;
        job.local = local;
        job.items = items;
        // For a folder ticket the planned totals replace the ticket's size. The file list is moved
        // out, so the plan can't be used for it again.
        if (plan) {
            job.ticket.size = plan->size;
            job.file_count = plan->file_count;
            job.lead_bytes = plan->lead_bytes;
            job.files = std::move(plan->files);
        }
        job.started_at = unix_now_secs();
        job.ticket_text = offer.ticket_text;
        if (offer.replace) job.replace = {ticket.file_name};
        job.pinned = offer.pinned;
        job.receive = offer.receive;
        if (offer.again) set_new_link_page(job, *offer.again);
        speed = speed_bps(lock->settings);
        // Identical files need no transfer, so they don't wait for a slot even when all are taken.
        // The job is marked skipped below and start_job isn't called for it.
        if (!offer.identical && slots_full(*lock))
            run_queued(job, false);
        else
            control = run_started(job);

        // Still under the lock that covered the active check above, so the old job can't have been
        // started in between.
        JobRef* old = offer.continues ? lock->find_job(*offer.continues) : nullptr;
        if (old) {
            // This refers to the entry that is replaced below, so everything worth keeping has to
            // be copied before that assignment.
            const Job& was = **old;
            job.id = was.id;
            job.keep = was.keep;
            // The continued job's own replace list wins over the one set from this offer above.
            job.replace = was.replace;
            job.lanes = was.lanes;
            job.carried_bps = was.carried_bps;
            // A folder job counts from zero again, while a single file goes on from its old count:
            // 300 bytes done stay 300.
            job.done = job.ticket.folder ? 0 : was.done;
            if (!offer.again) {
                job.again = was.again;
                job.portal_link = was.portal_link;
            }
            // Read before the job is moved away, as the steps after the lock need it.
            id = job.id;
            *old = JobRef(std::move(job));
        } else {
            job.id = lock->next_id++;
            id = job.id;
            lock->jobs.emplace_back(std::move(job));
        }
        lock.save_jobs();
    }

    // These steps run after the lock is released, since start_job takes it again. An empty control
    // means that the job was queued, so the server is told and the queue is pumped.
    if (offer.identical) {
        mark_job_skipped(*state, id);
    } else if (control) {
        start_job(state, id, std::move(control), speed, false);
    } else {
        spawn_job_report(offer.ticket_text, "queued", 0);
        pump_jobs(*state);
    }
    return {};
}

// With force the slot limit is ignored. The result is false if the job is gone or can't be resumed
// now, and true if it was either started or queued.
bool start_or_queue_job(AppState& state, uint64_t id, bool force) {
    std::optional<RunStart> run;
    uint64_t speed = 0;
    {
        auto lock = state.lock();
        const bool full = !force && slots_full(*lock);
        JobRef* ref = lock->find_job(id);
        if (!ref) return false;
        run = resume_asked(ref->edit(), full);
        if (!run) return false;
        speed = speed_bps(lock->settings);
        lock.save_jobs();
    }
    // No control means the job went into the queue, and pumping lets it start when its turn comes.
    if (!run->control) {
        pump_jobs(state);
        return true;
    }
    // The job thread outlives this call and has to share ownership of the state, which a plain
    // reference can't give. Going through the weak pointer yields null instead of throwing when
    // there is no owner.
    auto owner = state.weak_from_this().lock();
    if (owner) start_job(std::move(owner), id, std::move(run->control), speed, run->continuing);
    return true;
}

// Expects a job already stored under this id and the control made for this run. It works from a
// clone, so the request can be completed without holding the lock throughout.
void start_job(std::shared_ptr<AppState> state, uint64_t id, std::shared_ptr<WorkerControl> control,
               uint64_t speed_bps, bool continuing) {
    auto job = clone_job_by_id(*state, id);
    if (!job || !job->ticket_text) return;
    pump_jobs(*state);

    // What the worker is asked for, made once here; the job thread adds
    // only what it finds out on the way.
    WorkerJob request;
    request.max_rate_bps = speed_bps;
    request.continuing = continuing;
    JobStart start;
    start.control = control;
    start.folder_send = job->ticket.folder && !job->receive;
    start.one_file_send =
        !job->ticket.folder && !job->receive && job->ticket.direction != "download";
    {
        auto lock = state->lock();
        // Only a download of a set is held, and not when the settings say that existing files are
        // replaced.
        request.hold = job->ticket.direction == "download" && job->ticket.set &&
                       lock->settings.if_exists != IfExists::Replace;
        const ServerSettings* server = find_saved_server(lock->settings.servers, job->ticket.host);
        const LaneChoice lanes = choose_lanes(job->lanes, server, lock->settings.lanes);
        request.lanes = lanes.lanes;
        std::optional<TransportOverride> forced;
        // The saved server's transport comes first, but only with its auto_update off and a choice
        // other than Auto. Next comes the general setting, and if that is Auto too, the worker
        // gets "auto".
        if (server && !server->auto_update && server->transport != Transport::Auto)
            forced = TransportOverride{"server", server->transport};
        else if (lock->settings.transport != Transport::Auto)
            forced = TransportOverride{"settings", lock->settings.transport};
        request.transport = forced ? std::string(transport_word(forced->transport)) : "auto";
        // Written to the live job, not the clone, so that the list can show where the lanes and
        // the transport came from. The job may have been removed since it was cloned.
        if (JobRef* ref = lock->find_job(id)) {
            Job& j = ref->edit();
            j.lanes_from = lanes.from;
            j.transport_override = forced;
        }
    }
    // A marker left by an earlier run must be gone before this worker starts. The error code is
    // ignored because usually there is none to remove.
    if (request.hold) {
        std::error_code ec;
        fs::remove_all(held_marker_path(*job), ec);
    }
    // Has to come before the next line, which moves the job away.
    start.request = worker_job_for(*job, std::move(request));
    start.job = std::move(*job);

    auto thread = spawn_named("vantoro-job", [state, id, start = std::move(start)]() mutable {
        // Kept apart because start is moved into run_job, and the handler below still needs the
        // control.
        const auto control = start.control;
        try {
            run_job(state, std::move(start));
        } catch (...) {
            // An exception that left the thread body would end the whole program, so it becomes a
            // failure of this one job.
            fail_stopped_run(*state, id, control);
        }
    });
    if (thread) {
        thread->detach();
        return;
    }
    fail_job(*state, id, std::string(kCannotStartTransfer) + thread.error().message());
}

RunnerCalls job_runner() {
    // Filled by position, so the order has to match the fields of RunnerCalls.
    return RunnerCalls{start_job, create_job_from_offer, compare_with_server_copy,
                       wait_for_server_copy, ask_ticket_server_for_file};
}

void pause_job(AppState& state, uint64_t id) {
    std::shared_ptr<WorkerControl> control;
    std::optional<TicketText> ticket_text;
    // Between the parts of a folder send a pause asks about the put-off
    // names; what is known of the local files is read before the lock.
    std::vector<FileClash> put_off;
    auto job = clone_job_by_id(state, id);
    // Only a job that is comparing, has its first part done and has no worker needs this list. It
    // is built from the clone because looking at the files may be slow; pause_asked then decides
    // on the live job.
    if (job && job->comparing && job->first_done && !job->worker_control)
        for (const auto& name : job->later)
            put_off.push_back(make_file_clash(job->items, name, nullptr));
    {
        auto lock = state.lock();
        JobRef* ref = lock->find_job(id);
        if (!ref) return;
        // Nothing ends the call without saving or pumping. StopWorker only copies the handles out,
        // and the worker is stopped after the lock is released. Settled means the job needs no
        // worker stopped, so it is saved at once.
        switch (pause_asked(ref->edit(), put_off)) {
            case Asked::Nothing:
                return;
            case Asked::StopWorker:
                control = (*ref)->worker_control;
                ticket_text = (*ref)->ticket_text;
                break;
            case Asked::Settled:
                lock.save_jobs();
                break;
        }
    }
    if (control)
        spawn_stop_worker(std::move(control), StopReason::Pause, ticket_text);
    else
        pump_jobs(state);
}

void cancel_job(AppState& state, uint64_t id) {
    std::shared_ptr<WorkerControl> control;
    std::optional<TicketText> ticket_text;
    {
        auto lock = state.lock();
        JobRef* ref = lock->find_job(id);
        if (!ref) return;
        const CancelAsked asked = cancel_asked(ref->edit());
        ticket_text = (*ref)->ticket_text;
        if (asked.what == Asked::StopWorker) control = (*ref)->worker_control;
        if (asked.what == Asked::Settled) {
            // A paused or failed job gets a stop request at the server, and its thread is let go
            // as nobody waits for the result. A job that was still queued only has its status
            // reported.
            if (asked.was == JobState::Paused || asked.was == JobState::Failed) {
                if (auto stop = spawn_ticket_stop(ticket_text, StopReason::Cancel))
                    stop->thread.detach();
            } else if (asked.was == JobState::Queued) {
                spawn_job_report(ticket_text, "cancelled", 0);
            }
            // Done only for a settled cancel. While a worker still has to be stopped, it may be
            // writing these files.
            remove_partial_files(**ref);
            lock.save_jobs();
        }
    }
    if (control)
        spawn_stop_worker(std::move(control), StopReason::Cancel, ticket_text);
    else
        pump_jobs(state);
}

void change_lanes(AppState& state, uint64_t id, uint8_t lanes) {
    std::shared_ptr<WorkerControl> control;
    std::optional<TicketText> ticket_text;
    {
        auto lock = state.lock();
        JobRef* ref = lock->find_job(id);
        if (!ref) return;
        // The number is capped before it is stored. A true answer means a worker is running with
        // the old number; it is stopped as a pause, so the server hears "paused" and not
        // "canceled".
        if (lanes_asked(ref->edit(), static_cast<uint8_t>(engine::capped_lanes(lanes)))) {
            control = (*ref)->worker_control;
            ticket_text = (*ref)->ticket_text;
        }
        lock.save_jobs();
    }
    if (control)
        spawn_stop_worker(std::move(control), StopReason::Pause, ticket_text);
    else
        pump_jobs(state);
}

}  // namespace vantoro::desktop
