/*
 * Carries one job from the checks before its transfer to what follows it. run_job asks the server
 * about its version and about files already there, hands the request to run_worker, then sorts the
 * files a set download held back and lets continue_after_first_part settle the job or start its
 * second part. Later steps read the job again by id from AppState, because start.job is a copy
 * from the beginning. The state lock is taken for short edits and is not held while files are
 * hashed or the worker runs.
 */
#include "vantoro/desktop/run/job_thread.hpp"

#include "counted_sentence.hpp"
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
#include "vantoro/engine/engine.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

void run_job(const std::shared_ptr<AppState>& state, JobStart start) {
    AppState& s = *state;
    const uint64_t id = start.job.id;
    const TicketText ticket_text = start.job.ticket_text.value_or("");
    if (const auto& ticket = ticket_text.read()) {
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
        // Read again because start.job dates from before the folder check. The thread captures the
        // shared state by value, which keeps it alive after detach; if no thread can be had, the
        // clashes are recorded as unchecked.
        auto now = clone_job_by_id(s, id);
        if (now && now->comparing) {
            auto thread =
                spawn_named("vantoro-compare", [state, id] { check_send_clashes(*state, id); });
            if (thread)
                thread->detach();
            else
                record_unchecked_clashes(s, id);
        }
    }
    if (start.one_file_send && !check_one_file_send(s, start.job)) return;

    std::optional<StopReason> stop;
    {
        std::lock_guard lock(start.control->stop_lock);
        stop = start.control->stop;
    }
    // The checks above can take long, so a stop may have come meanwhile. It is recorded as the
    // outcome without starting a worker.
    if (stop) {
        apply_outcome(s, id, stop, std::nullopt, "");
        return;
    }

    // Taken before the worker reads the file: the checksum is filed under the size and time from
    // before the send, so a file edited meanwhile carries a different stamp than the one filed.
    std::optional<engine::Stamp> stamp;
    if (!start.job.ticket.folder && start.job.ticket.direction != "download")
        stamp = engine::file_stamp(start.job.local);

    // A folder path that cannot be given to the worker as text turns the request into an error;
    // run_worker still starts the worker, and the failure comes back as the run's outcome.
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
        // Both files are hashed only in Compare mode and only when their sizes are equal: 10 bytes
        // against 12 is a clash at once. A checksum that cannot be had also ends as a clash, so a
        // name counts as the same only on proof.
        if (mode == IfExists::Compare && held_stamp && existing_stamp &&
            held_stamp->size == existing_stamp->size) {
            auto a = local_file_checksum(state.store, held);
            auto b = a ? local_file_checksum(state.store, existing) : std::nullopt;
            if (a && b && *a == *b) {
                out.identical.emplace_back(held, *held_stamp);
                out.same.push_back(name);
                continue;
            }
        }
        FileClash clash;
        clash.path = name;
        clash.local_bytes = existing_stamp ? existing_stamp->size : 0;
        // Nanoseconds to whole seconds: 2500000000 becomes 2.
        if (existing_stamp) clash.local_modified = existing_stamp->modifiedNs / 1000000000;
        if (held_stamp) clash.remote_bytes = held_stamp->size;
        out.clashes.push_back(std::move(clash));
    }
    out.hold = hold;
    return out;
}

namespace {

// Under the state lock, once the sorting's verdict stands.
void remove_sorted_copies(const HeldSort& sorted) {
    // The hold folder goes as a whole only when no name clashes and no identical copy has changed
    // since the sorting. With 3 identical files and 1 clash, the 3 copies are removed one by one
    // and the folder stays with the fourth.
    bool all_gone = sorted.clashes.empty();
    for (const auto& [held, stamp] : sorted.identical) {
        std::error_code ec;
        if (engine::file_stamp(held) == stamp)
            fs::remove(held, ec);
        else
            all_gone = false;
    }
    std::error_code ec;
    if (all_gone) fs::remove_all(sorted.hold, ec);
}

}  // namespace

void settle_held_sort(AppState& state, uint64_t job_id, const HeldSort& sorted) {
    {
        auto lock = state.lock();
        std::string question = many_or_one(
            sorted.clashes.size(),
            "Everything else is in the folder. It already has a different file with this name. "
            "Replace it with the new one, or keep yours?",
            "Everything else is in the folder. It already has different files with ",
            " of these names. Replace them with the new ones, or keep yours?");
        JobRef* ref = lock->find_job(job_id);
        // The sorting ran without the lock, so the job may have changed; held copies are deleted
        // only if held_files_sorted accepts the result for the job as it is now.
        if (ref && held_files_sorted(ref->edit(), sorted.same, sorted.clashes, std::move(question),
                                     unix_now_secs()))
            remove_sorted_copies(sorted);
        lock.save_jobs();
    }
    pump_jobs(state);
}

void sort_held_files(AppState& state, uint64_t job_id) {
    auto job = clone_job_by_id(state, job_id);
    if (!job || !held_sort_due(*job)) return;
    settle_held_sort(state, job_id, sort_held_names(state, *job));
}

void continue_after_first_part(AppState& state, uint64_t job_id) {
    using Kind = AfterFirstPart::Kind;
    AfterFirstPart next;
    uint64_t speed = 0;
    {
        auto lock = state.lock();
        JobRef* ref = lock->find_job(job_id);
        if (!ref) return;
        // Built before first_part_settled edits the job, since it counts the clashes the job has
        // now.
        std::string question = many_or_one(
            (*ref)->clashes.size(),
            "Everything else is on the server. It already has a different file with this name. "
            "Replace it, or keep the server's?",
            "Everything else is on the server. It already has different files with ",
            " of these names. Replace them, or keep the server's?");
        next = first_part_settled(ref->edit(), std::move(question), unix_now_secs());
        switch (next.kind) {
            case Kind::Nothing:
                return;
            case Kind::SecondRunning:
                break;
            case Kind::Done:
                lock.save_jobs();
                break;
            case Kind::Asked:
                spawn_job_report((*ref)->ticket_text, "waiting", 0);
                lock.save_jobs();
                break;
            case Kind::StartSecond:
                // Widened before multiplying: 5000 gives 5000000000, more than 32 bits hold.
                speed = uint64_t{lock->settings.speed_limit_mbps} * 1000000;
                break;
        }
    }
    if (!next.control) {
        pump_jobs(state);
        return;
    }
    // start_job needs a shared owner; a state not held by a shared_ptr gives none here, and
    // nothing is started.
    if (auto owner = state.weak_from_this().lock())
        start_job(std::move(owner), job_id, std::move(next.control), speed, true);
}

}  // namespace vantoro::desktop
