/*
 * Moves queued jobs into the runner and tells the publisher about the new state. pump_jobs picks
 * and records the starts under the state lock, calls the runner once the lock is released, and
 * ends in publish, which builds a Snapshot through publish_state. Removing jobs goes the same way,
 * so one call both edits the list and refreshes what is shown. Overlapping publish calls are
 * merged by the gate in AppState.
 */
#include "vantoro/desktop/jobs/pump.hpp"

#include <algorithm>

#include "vantoro/util/utf8.hpp"

namespace vantoro::desktop {

namespace {
struct Start {
    RunStart run;
    uint64_t id;
};
}  // namespace

void pump_jobs(AppState& state) {
    auto owner = state.weak_from_this().lock();
    // Starting jobs needs a shared owner to hand to the runner. When no shared_ptr owns the state,
    // this part is skipped and only the publishing is done.
    if (owner) {
        std::vector<Start> starts;
        uint64_t speed_bps = 0;
        {
            auto lock = state.lock();
            std::vector<const Job*> candidates;
            size_t running = 0;
            for (const auto& job : lock->jobs) {
                if (job->state == JobState::Running) ++running;
                if (job->state == JobState::Queued && job->ticket_text) candidates.push_back(&*job);
            }
            std::vector<uint64_t> chosen;
            if (lock->settings.start_mode == StartMode::Now) {
                for (const Job* job : candidates) chosen.push_back(job->id);
            } else {
                std::stable_sort(candidates.begin(), candidates.end(),
                                 [](const Job* a, const Job* b) {
                                     // Earliest started_at goes first, and equal times fall back
                                     // to the lower id.
                                     if (a->started_at != b->started_at)
                                         return a->started_at < b->started_at;
                                     return a->id < b->id;
                                 });
                size_t limit = clamp_parallel(lock->settings.parallel);
                // The comparison guards the unsigned subtraction, which would wrap if more jobs
                // run than the limit allows. With a limit of 3, one job running and five waiting,
                // two are taken.
                size_t take = running < limit ? std::min(limit - running, candidates.size()) : 0;
                for (size_t i = 0; i < take; ++i) chosen.push_back(candidates[i]->id);
            }
            // Widened to 64 bits before multiplying, so 5000 gives 5,000,000,000 instead of
            // wrapping at 32 bits.
            speed_bps = uint64_t{lock->settings.speed_limit_mbps} * 1000000;
            for (uint64_t id : chosen)
                starts.push_back(Start{taken_from_queue(lock->find_job(id)->edit()), id});
            if (!starts.empty()) lock.save_jobs();
        }
        for (auto& start : starts)
            if (state.runner.start_job)
                state.runner.start_job(owner, start.id, std::move(start.run.control), speed_bps,
                                       start.run.continuing);
        owner.reset();
    }
    publish(state);
}

Snapshot publish_state(AppState& state) {
    Snapshot snap;
    {
        auto lock = state.lock();
        snap.jobs.reserve(lock->jobs.size());
        for (const auto& job : lock->jobs) snap.jobs.push_back(PublishedJob{job.share(), {}});
        snap.offers = lock->offers;
        const Settings& s = lock->settings;
        auto& v = snap.settings;
        // The settings must be filled in before the loop at the end, which passes them to
        // published_fields.
        v.download_dir = lossy_utf8(effective_download_dir(state, s).native());
        v.speed_limit_mbps = s.speed_limit_mbps;
        v.lanes = s.lanes;
        v.transport = s.transport;
        v.welcomed = s.welcomed;
        v.if_exists = s.if_exists;
        v.start_mode = s.start_mode;
        v.parallel = clamp_parallel(s.parallel);
        v.beta_updates = s.beta_updates;
        v.trusted = lock->trusted;
        v.remember_servers = s.remember_servers;
        v.servers = s.servers;
        snap.notice = lock->notice;
        snap.update = lock->update;
    }
    // The shared records never change, so what a published copy adds (the
    // retry host among it) is worked out after the lock is released.
    for (auto& published : snap.jobs)
        published.fields = published_fields(*published.job, &snap.settings);
    return snap;
}

// One caller at a time does the publishing; a call that arrives meanwhile only sets `due` and
// returns.
void publish(AppState& state) {
    auto& gate = state.publish_gate;
    {
        std::lock_guard guard(gate.mutex);
        if (gate.publishing) {
            gate.due = true;
            return;
        }
        gate.publishing = true;
    }
    for (;;) {
        {
            std::lock_guard guard(gate.mutex);
            // Cleared before the snapshot is taken, so a request that comes during the snapshot
            // sets it again and causes another round. Testing `due` and ending `publishing` under
            // one guard leaves no gap in which a request could be lost.
            gate.due = false;
        }
        if (state.publisher) state.publisher(publish_state(state));
        std::lock_guard guard(gate.mutex);
        if (!gate.due) {
            gate.publishing = false;
            return;
        }
    }
}

std::filesystem::path held_marker_path(const Job& job) {
    return job.local / job.ticket.file_name / ".vantoro-held";
}

uint64_t remove_jobs_by_id(AppState& state, const std::vector<uint64_t>& ids) {
    uint64_t removed = 0;
    {
        auto lock = state.lock();
        std::erase_if(lock->jobs, [&](const JobRef& job) {
            // Active jobs stay even when their id is listed, and an id listed twice still counts
            // once, because the count follows jobs rather than ids.
            bool gone =
                !is_active(job->state) && std::find(ids.begin(), ids.end(), job->id) != ids.end();
            removed += gone;
            return gone;
        });
        lock.save_jobs();
    }
    pump_jobs(state);
    return removed;
}

}  // namespace vantoro::desktop
