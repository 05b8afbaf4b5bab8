/*
 * The setters here change one job for the steps of a run: they take the state lock, look the job
 * up by id, edit it and let the lock go before pump_jobs runs. An id that is no longer found
 * changes no job. Phase texts go without save_jobs, whereas questions, failures and skips are
 * saved under the same lock as the edit.
 */
#include "vantoro/desktop/run/job_helpers.hpp"

#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/run/server_reports.hpp"

namespace vantoro::desktop {

std::optional<Job> clone_job_by_id(AppState& state, uint64_t id) {
    auto lock = state.lock();
    if (JobRef* ref = lock->find_job(id)) return **ref;
    return std::nullopt;
}

void set_job_phase(AppState& state, uint64_t id, std::string phase) {
    {
        auto lock = state.lock();
        if (JobRef* ref = lock->find_job(id)) ref->edit().phase = std::move(phase);
    }
    pump_jobs(state);
}

// The result tells whether the run is still wanted, not whether the text changed: false when the
// job is gone, has no worker control or was told to stop. An empty phase only asks. An unchanged
// text causes no pump, so a progress callback that repeats the same percentage costs little.
bool set_phase_if_active(AppState& state, uint64_t id, std::string phase) {
    bool changed = false;
    {
        auto lock = state.lock();
        JobRef* ref = lock->find_job(id);
        if (!ref || !(*ref)->worker_control) return false;
        {
            auto& control = *(*ref)->worker_control;
            std::lock_guard stop(control.stop_lock);
            if (control.stop) return false;
        }
        if (!phase.empty() && phase != (*ref)->phase) {
            ref->edit().phase = std::move(phase);
            changed = true;
        }
    }
    if (changed) pump_jobs(state);
    return true;
}

void pause_with_question(AppState& state, uint64_t id, const std::optional<TicketText>& ticket_text,
                         std::vector<FileClash> clashes, std::vector<std::string> same,
                         std::string question) {
    {
        auto lock = state.lock();
        if (JobRef* ref = lock->find_job(id))
            question_asked(ref->edit(), std::move(clashes), std::move(same), std::move(question));
        lock.save_jobs();
    }
    spawn_job_report(ticket_text, "waiting", 0);
    pump_jobs(state);
}

void fail_job(AppState& state, uint64_t id, std::string message,
              std::optional<std::string> details) {
    {
        auto lock = state.lock();
        if (JobRef* ref = lock->find_job(id))
            run_failed(ref->edit(), std::move(message), std::move(details), unix_now_secs());
        lock.save_jobs();
    }
    pump_jobs(state);
}

void fail_stopped_run(AppState& state, uint64_t id, const std::shared_ptr<WorkerControl>& control) {
    std::unique_ptr<WorkerChild> child;
    if (control) {
        std::lock_guard lock(control->child_lock);
        // Moved out under child_lock so that ending the process does not hold that lock, and so
        // that run_worker, which takes the child the same way, finds nothing left to wait for.
        child = std::move(control->child);
    }
    // Its destructor ends and reaps it.
    if (child) child->kill();
    child.reset();
    {
        auto lock = state.lock();
        JobRef* ref = lock->find_job(id);
        if (!ref || !run_broke(ref->edit(), control, unix_now_secs())) return;
        lock.save_jobs();
    }
    pump_jobs(state);
}

void mark_job_skipped(AppState& state, uint64_t id) {
    {
        auto lock = state.lock();
        if (JobRef* ref = lock->find_job(id)) {
            spawn_job_report((*ref)->ticket_text, "skipped", (*ref)->ticket.size);
            found_on_server(ref->edit(), unix_now_secs());
        }
        lock.save_jobs();
    }
    pump_jobs(state);
}

}  // namespace vantoro::desktop
