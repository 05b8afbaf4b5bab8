#include "vantoro/desktop/run/job_thread.hpp"

#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/jobs/version_check.hpp"
#include "vantoro/desktop/run/apply_outcome.hpp"
#include "vantoro/desktop/run/folder_check.hpp"
#include "vantoro/desktop/run/job_helpers.hpp"
#include "vantoro/desktop/run/one_file_check.hpp"
#include "vantoro/desktop/run/run_worker.hpp"
#include "vantoro/desktop/run/runner.hpp"
#include "vantoro/desktop/run/server_reports.hpp"
#include "vantoro/desktop/store/checksums.hpp"
#include "vantoro/engine/data/stamp.hpp"
#include "vantoro/engine/ticket/address.hpp"
#include "vantoro/engine/tree/folder_listing.hpp"
#include "vantoro/util/thread.hpp"
#include "counted_sentence.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

void run_job(const std::shared_ptr<AppState>& state, JobStart start) {
    AppState& s = *state;
    const uint64_t id = start.job.id;
    const std::string ticket_text = start.job.ticket_text.value_or("");
    if (auto ticket = engine::parse_ticket(ticket_text)) {
        VersionVerdict verdict = check_server_version(s, engine::https_base_url(*ticket));
        if (verdict.kind == VersionVerdict::Kind::Incompatible) {
            fail_job(s, id, verdict.text);
            return;
        }
    }
    std::vector<std::string> skip;
    if (start.folder_send) {
        auto checked = check_folder_on_server(s, id, ticket_text);
        if (!checked) return;
        skip = std::move(*checked);
        auto now = clone_job_by_id(s, id);
        if (now && now->comparing) {
            auto thread = spawn_named("vantoro-compare", [state, id] { check_send_clashes(*state, id); });
            if (thread)
                thread->detach();
            else
                record_unchecked_clashes(s, id);
        }
    }
    if (start.one_file_send && !check_one_file_send(s, start.job, ticket_text)) return;

    std::optional<StopReason> stop;
    {
        std::lock_guard lock(start.control->stop_lock);
        stop = start.control->stop;
    }
    if (stop) {
        apply_outcome(s, id, stop, std::nullopt, "");
        return;
    }

    std::optional<engine::Stamp> stamp;
    if (!start.job.ticket.folder && start.job.ticket.direction != "download")
        stamp = engine::file_stamp(start.job.local);

    if (start.request) {
        start.request->skip = std::move(skip);
        if (s.store.folder) {
            if (auto lists = worker_path_text(*s.store.folder / "lists"))
                start.request->lists = std::move(*lists);
            else
                start.request = std::unexpected(std::move(lists).error());
        }
    }
    auto checksum = run_worker(s, id, start.control, std::move(start.request));

    if (checksum && stamp)
        update_checksum_cache(s.store, start.job.local, stamp->size, stamp->modifiedNs, *checksum);
    // Also when this run did not hold: the outcome keeps a set download
    // running whenever an earlier run's held versions are still waiting, and
    // only their sorting ends it without losing them.
    if (start.job.ticket.set && start.job.ticket.direction == "download") sort_held_files(s, id);
    continue_after_first_part(s, id);
}

HeldSort sort_held_names(AppState& state, const Job& job) {
    const fs::path target = job.local / job.ticket.file_name;
    const fs::path hold = held_marker_path(job);
    std::vector<std::string> names;
    engine::list_folder_recursive(hold, "", names);
    engine::sort_names(names);
    IfExists mode;
    {
        auto lock = state.lock();
        mode = lock->settings.if_exists;
    }
    HeldSort out;
    for (const auto& name : names) {
        const fs::path held = hold / name;
        const fs::path existing = target / name;
        auto held_stamp = engine::file_stamp(held);
        auto existing_stamp = engine::file_stamp(existing);
        if (mode == IfExists::Compare && held_stamp && existing_stamp &&
            held_stamp->size == existing_stamp->size) {
            auto a = local_file_checksum(state.store, held);
            auto b = a ? local_file_checksum(state.store, existing) : std::nullopt;
            if (a && b && *a == *b) {
                std::error_code ec;
                fs::remove(held, ec);
                out.same.push_back(name);
                continue;
            }
        }
        FileClash clash;
        clash.path = name;
        clash.local_bytes = existing_stamp ? existing_stamp->size : 0;
        if (existing_stamp) clash.local_modified = existing_stamp->modifiedNs / 1000000000;
        if (held_stamp) clash.remote_bytes = held_stamp->size;
        out.clashes.push_back(std::move(clash));
    }
    if (out.clashes.empty()) {
        std::error_code ec;
        fs::remove_all(hold, ec);
    }
    return out;
}

void settle_held_sort(AppState& state, uint64_t job_id, HeldSort sorted) {
    {
        auto lock = state.lock();
        JobRef* ref = lock->find_job(job_id);
        // A cancel or pause that came while the files were sorted has settled
        // the job already; the sorting's verdict is about files it may have
        // removed since.
        if (ref && (*ref)->state == JobState::Running && !(*ref)->worker_control) {
            Job& j = ref->edit();
            j.same = std::move(sorted.same);
            j.phase.clear();
            if (!sorted.clashes.empty()) {
                j.state = JobState::Paused;
                j.message = many_or_one(
                    sorted.clashes.size(),
                    "Everything else is in the folder. It already has a different file with this "
                    "name. Replace it with the new one, or keep yours?",
                    "Everything else is in the folder. It already has different files with ",
                    " of these names. Replace them with the new ones, or keep yours?");
                j.clashes = std::move(sorted.clashes);
            } else {
                j.state = JobState::Done;
                j.finished_at = unix_now_secs();
            }
        }
        lock.save_jobs();
    }
    pump_jobs(state);
}

void sort_held_files(AppState& state, uint64_t job_id) {
    auto job = clone_job_by_id(state, job_id);
    if (!job || job->state != JobState::Running || job->worker_control) return;
    settle_held_sort(state, job_id, sort_held_names(state, *job));
}

void continue_after_first_part(AppState& state, uint64_t job_id, std::string_view before_question) {
    std::shared_ptr<WorkerControl> control;
    uint64_t speed = 0;
    {
        auto lock = state.lock();
        JobRef* ref = lock->find_job(job_id);
        if (!ref) return;
        const Job& j = **ref;
        if (!j.first_done || j.state != JobState::Running || j.comparing) return;
        if (j.later.empty()) {
            // The comparison after the first part found every put-off name
            // identical: nothing is left to send, and without this the job
            // would wait for a second part that never comes.
            if (j.worker_control) return;
            Job& job = ref->edit();
            job.phase.clear();
            job.done = job.ticket.size;
            job.state = JobState::Done;
            job.finished_at = unix_now_secs();
            lock.save_jobs();
            lock.unlock();
            pump_jobs(state);
            return;
        }
        Job& job = ref->edit();
        if (!job.clashes.empty()) {
            job.worker_control.reset();
            job.phase.clear();
            job.state = JobState::Paused;
            job.message = many_or_one(
                job.clashes.size(),
                "Everything else is on the server. It already has a different file with this "
                "name. Replace it, or keep the server's?",
                "Everything else is on the server. It already has different files with ",
                " of these names. Replace them, or keep the server's?");
            if (!before_question.empty())
                job.message = std::string(before_question) + " " + *job.message;
            spawn_job_report(job.ticket_text, "waiting", 0);
            lock.save_jobs();
        } else if (!job.worker_control) {
            // The job thread, the background comparison and the answer to a
            // question may each get here; the part already running is the
            // only one.
            control = std::make_shared<WorkerControl>();
            job.worker_control = control;
            speed = uint64_t{lock->settings.speed_limit_mbps} * 1000000;
        }
    }
    if (!control) {
        pump_jobs(state);
        return;
    }
    if (auto owner = state.weak_from_this().lock())
        start_job(std::move(owner), job_id, std::move(control), speed, true);
}

}  // namespace vantoro::desktop
