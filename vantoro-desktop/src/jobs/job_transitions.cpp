#include "vantoro/desktop/jobs/job_transitions.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vantoro/receive/portal/records.hpp"

namespace vantoro::desktop {

namespace {

// Ends a run that needed no worker (or no more of it) done.
void finish(Job& job, uint64_t now) {
    job.worker_control.reset();
    job.phase.clear();
    job.state = JobState::Done;
    job.finished_at = now;
}

// What cancelling leaves of the record: nothing done, and a set's clashes go
// with its held versions.
void cancel(Job& job) {
    job.state = JobState::Cancelled;
    job.message.reset();
    if (job.ticket.set) job.clashes.clear();
    job.done = 0;
}

// The run's moving time and bytes, summed into the job's unless its done
// line summed them already.
void close_run_sample(Job& job) {
    if (job.run_sample && !job.run_sample->closed) {
        const RunSample& s = *job.run_sample;
        job.moved_secs += static_cast<double>(s.last_at_ns - s.since_ns) / 1e9;
        job.moved_bytes += s.last_done > s.base_done ? s.last_done - s.base_done : 0;
    }
    job.run_sample.reset();
}

// Figures of an earlier run are dropped once a run starts from nothing.
void restart_moved_figures(Job& job) {
    if (job.done != 0) return;
    job.moved_secs = 0;
    job.moved_bytes = 0;
}

bool listed_in(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The put-off names nobody decided yet, each with its record when there is one.
std::vector<FileClash> put_off_questions(const Job& job, const std::vector<FileClash>& put_off) {
    std::vector<FileClash> out;
    for (const auto& name : job.later) {
        if (listed_in(job.keep, name) || listed_in(job.replace, name) || listed_in(job.same, name))
            continue;
        auto record = std::find_if(put_off.begin(), put_off.end(),
                                   [&](const FileClash& c) { return c.path == name; });
        out.push_back(record != put_off.end() ? *record : FileClash{.path = name});
    }
    return out;
}

std::string put_off_question(size_t n) {
    if (n == 1)
        return "Everything else is on the server. It already has a file with this name. "
               "Replace it, or keep the server's?";
    return "Everything else is on the server. It already has files with " + std::to_string(n) +
           " of these names. Replace them, or keep the server's?";
}

}  // namespace

std::shared_ptr<WorkerControl> run_started(Job& job) {
    auto control = std::make_shared<WorkerControl>();
    job.state = JobState::Running;
    job.message.reset();
    job.details.reset();
    job.blocked_by.clear();
    job.finished_at.reset();
    job.worker_control = control;
    return control;
}

void run_queued(Job& job, bool continuing) {
    job.state = JobState::Queued;
    job.continuing = continuing;
    job.message.reset();
    job.details.reset();
}

std::optional<RunStart> resume_asked(Job& job, bool slots_full) {
    if (!job.ticket_text || job.needs_new_link) return std::nullopt;
    const JobState s = job.state;
    if (s != JobState::Queued && s != JobState::Paused && s != JobState::Failed)
        return std::nullopt;
    const bool continuing = s == JobState::Queued ? job.continuing : true;
    if (slots_full) {
        run_queued(job, continuing);
        return RunStart{nullptr, continuing};
    }
    job.continuing = false;
    return RunStart{run_started(job), continuing};
}

RunStart taken_from_queue(Job& job) {
    const bool continuing = std::exchange(job.continuing, false);
    return RunStart{run_started(job), continuing};
}

Asked pause_asked(Job& job, const std::vector<FileClash>& put_off) {
    if (job.state == JobState::Queued) {
        // Nothing runs yet: the server has nothing to stop.
        job.state = JobState::Paused;
        job.message.reset();
        return Asked::Settled;
    }
    if (job.worker_control) return Asked::StopWorker;
    if (job.state == JobState::Running && job.first_done && job.comparing) {
        // Between the two parts of a folder send only the comparison runs,
        // without a worker: the job pauses at once, as a cancel ends it, and
        // the comparison gives way. What was sent and what is put off stay;
        // the put-off names not yet decided are asked about now, as a
        // resumed run would otherwise send only the names chosen already.
        if (!put_off_asked(job, put_off)) {
            job.state = JobState::Paused;
            job.phase.clear();
            job.comparing = false;
            job.message.reset();
        }
        return Asked::Settled;
    }
    return Asked::Nothing;
}

CancelAsked cancel_asked(Job& job) {
    job.waiting_for_link = false;
    const JobState was = job.state;
    // The runner cancels a job with a worker once the worker has ended.
    if (job.worker_control) return {Asked::StopWorker, was};
    if (was == JobState::Done || was == JobState::Cancelled) return {Asked::Nothing, was};
    cancel(job);
    return {Asked::Settled, was};
}

bool lanes_asked(Job& job, uint8_t lanes) {
    job.lanes = lanes;
    if (job.state != JobState::Running || !job.worker_control) return false;
    job.restart_for_lanes = true;
    job.lanes_pending = true;
    return true;
}

Answered question_answered(Job& job, bool replace, std::optional<std::string> held_failure,
                           uint64_t now) {
    const bool download = job.ticket.direction == "download";
    if (!replace && !job.ticket.folder && !download) {
        // The server keeps its file and this upload ends.
        job.clashes.clear();
        job.state = JobState::Cancelled;
        job.message = std::string(kKeptOnServer);
        job.finished_at = now;
        return Answered::KeptOnServer;
    }
    std::vector<std::string> names;
    names.reserve(job.clashes.size());
    for (auto& clash : job.clashes) names.push_back(std::move(clash.path));
    job.clashes.clear();
    if (job.ticket.set && download) {
        // The arrived versions waited in the held folder; whatever is still
        // there afterwards was not wanted.
        job.message = replace ? std::move(held_failure) : std::nullopt;
        if (!replace) job.keep.insert(job.keep.end(), names.begin(), names.end());
        job.state = JobState::Done;
        job.finished_at = now;
        return Answered::Pump;
    }
    auto& from = replace ? job.keep : job.replace;
    auto& to = replace ? job.replace : job.keep;
    std::erase_if(from, [&](const std::string& n) {
        return std::find(names.begin(), names.end(), n) != names.end();
    });
    to.insert(to.end(), names.begin(), names.end());
    // A first part still running goes on by itself when it ends.
    if (!job.later.empty() && !job.first_done) return Answered::Pump;
    if (job.state == JobState::Running) return Answered::ContinueRun;
    return Answered::StartAgain;
}

std::optional<RunEnded> worker_ended(Job& job, const RunEnd& end) {
    // Quit settles every run itself (paused, with why) before the workers
    // end; what they end with changes nothing after that.
    if (job.state != JobState::Running) return std::nullopt;
    const std::optional<Outcome>& outcome = end.outcome;
    const bool success = outcome && outcome->ok;
    RunEnded out;
    job.worker_control.reset();
    job.rate_bps = 0;
    job.phase.clear();
    job.step.reset();
    job.finished_at = end.now;
    close_run_sample(job);
    out.restart = end.stop == StopReason::Pause && job.restart_for_lanes;
    job.restart_for_lanes = false;

    if (outcome)
        out.measured = measure_server_run(success, job.route, !job.transport_override,
                                          outcome->bytes, outcome->resumed_bytes, outcome->seconds,
                                          job.lanes_running, job.lanes_from, end.now);
    if (!out.restart) {
        job.lanes_running = 0;
        job.https_beside = 0;
        job.lanes_why.clear();
        job.lanes_pending = false;
        job.checking = false;
        job.route.clear();
    }

    if (!outcome && !end.stop) {
        job.state = JobState::Failed;
        job.message = std::string(kStoppedUnexpectedly);
        job.details = end.tail.empty() ? std::nullopt : std::optional(end.tail);
    } else if (end.stop && !success) {
        job.message.reset();
        if (*end.stop == StopReason::Cancel) {
            cancel(job);
            out.remove_partial = true;
        } else {
            job.state = JobState::Paused;
        }
    } else if (success) {
        job.done = std::max(job.done, outcome->bytes);
        job.message.reset();
        job.details.reset();
        if (!job.later.empty()) {
            if (job.first_done) {
                job.verified = outcome->verified && job.verified
                                   ? std::optional(*outcome->verified && *job.verified)
                                   : std::nullopt;
                job.later.clear();
                if (end.whole_send) apply_plan(job, *end.whole_send);
                job.done = job.ticket.size;
                job.state = JobState::Done;
            } else {
                job.first_done = true;
                job.verified = outcome->verified;
                job.finished_at.reset();
                if (job.comparing) job.phase = "Comparing the files already on the server";
            }
        } else if (job.ticket.set && job.ticket.direction == "download" && end.held_waiting) {
            job.verified = outcome->verified;
            job.finished_at.reset();
            job.phase = "Checking the files already in the folder";
        } else {
            job.state = JobState::Done;
            job.verified = outcome->verified;
            job.reused = outcome->reused_bytes;
        }
    } else {
        job.state = JobState::Failed;
        if (outcome->no_answer) job.needs_new_link = true;
        if (end.blocked_by) job.blocked_by = *end.blocked_by;
        job.message = end.failure;
        job.details = outcome->error.value_or("");
    }
    // A portal send that is done is closed on the server next. Saved so from
    // this save on, a process that ends before the server confirms it never
    // reads back as delivered.
    if (job.state == JobState::Done && job.receive && !job.receive->upload_token.empty())
        job.receive->stage = std::string(receive::stage::kFinishing);
    return out;
}

void run_failed(Job& job, std::string message, std::optional<std::string> details, uint64_t now) {
    job.worker_control.reset();
    job.phase.clear();
    job.state = JobState::Failed;
    job.message = std::move(message);
    job.details = std::move(details);
    job.finished_at = now;
}

bool run_broke(Job& job, const std::shared_ptr<WorkerControl>& control, uint64_t now) {
    if (job.state != JobState::Running) return false;
    if (job.worker_control && job.worker_control != control) return false;
    job.worker_control.reset();
    job.phase.clear();
    job.step.reset();
    job.rate_bps = 0;
    job.state = JobState::Failed;
    job.message = std::string(kStoppedUnexpectedly);
    job.finished_at = now;
    return true;
}

void question_asked(Job& job, std::vector<FileClash> clashes, std::vector<std::string> same,
                    std::string question) {
    job.worker_control.reset();
    job.phase.clear();
    job.state = JobState::Paused;
    job.clashes = std::move(clashes);
    job.same = std::move(same);
    job.message = std::move(question);
}

bool put_off_asked(Job& job, const std::vector<FileClash>& put_off) {
    std::vector<FileClash> clashes = put_off_questions(job, put_off);
    if (clashes.empty()) return false;
    const size_t n = clashes.size();
    question_asked(job, std::move(clashes), job.same, put_off_question(n));
    job.comparing = false;
    return true;
}

void found_on_server(Job& job, uint64_t now) {
    finish(job, now);
    job.verified = true;
    job.done = job.ticket.size;
    job.message.reset();
    job.details.reset();
    job.same = {job.ticket.file_name};
}

void nothing_left_to_send(Job& job, std::optional<std::string> replaced_note, bool all_same,
                          uint64_t now) {
    finish(job, now);
    job.details.reset();
    if (replaced_note) {
        job.message = std::move(replaced_note);
        return;
    }
    // Kept or refused names prove nothing about the server's copies: only a
    // send found identical throughout is verified.
    job.verified = all_same ? std::optional(true) : std::nullopt;
    job.done = job.ticket.size;
    job.message.reset();
}

void second_part_not_needed(Job& job, std::optional<std::string> replaced_note, uint64_t now) {
    job.later.clear();
    job.done = job.ticket.size;
    finish(job, now);
    job.message = std::move(replaced_note);
}

bool held_sort_due(const Job& job) {
    return job.ticket.set && job.ticket.direction == "download" && job.state == JobState::Running &&
           !job.worker_control;
}

bool held_files_sorted(Job& job, std::vector<std::string> same, std::vector<FileClash> clashes,
                       std::string question, uint64_t now) {
    // A cancel or pause that came while the files were sorted has settled the
    // job already; the sorting's verdict is about files it may have removed
    // since.
    if (!held_sort_due(job)) return false;
    job.same = std::move(same);
    job.phase.clear();
    if (clashes.empty()) {
        finish(job, now);
        return true;
    }
    job.state = JobState::Paused;
    job.message = std::move(question);
    job.clashes = std::move(clashes);
    return true;
}

void send_split(Job& job, std::vector<std::string> later, std::vector<FileClash> clashes,
                bool comparing) {
    job.clashes = std::move(clashes);
    job.comparing = comparing;
    if (comparing) ++job.comparison;
    job.later = std::move(later);
    job.first_done = false;
    job.message.reset();
}

bool comparison_goes_on(const Job& job) {
    return job.state == JobState::Running || (job.state == JobState::Paused && !job.first_done);
}

bool comparison_current(const Job& job, uint64_t run) {
    return job.comparing && job.comparison == run;
}

bool comparison_done(Job& job, uint64_t run, const std::vector<std::string>& same,
                     const std::vector<std::string>& gone, std::vector<FileClash> clashes) {
    if (!comparison_current(job, run)) return false;
    job.comparing = false;
    std::erase_if(job.later, [&](const std::string& n) {
        return std::find(same.begin(), same.end(), n) != same.end();
    });
    job.same.insert(job.same.end(), same.begin(), same.end());
    job.replace.insert(job.replace.end(), gone.begin(), gone.end());
    job.clashes = std::move(clashes);
    return true;
}

bool comparison_failed(Job& job, uint64_t run, std::vector<FileClash> clashes) {
    if (!comparison_current(job, run)) return false;
    job.comparing = false;
    job.clashes = std::move(clashes);
    return true;
}

AfterFirstPart first_part_settled(Job& job, std::string question, uint64_t now) {
    using Kind = AfterFirstPart::Kind;
    if (!job.first_done || job.state != JobState::Running || job.comparing) return {};
    if (job.later.empty()) {
        // The comparison after the first part found every put-off name
        // identical: nothing is left to send, and without this the job would
        // wait for a second part that never comes.
        if (job.worker_control) return {};
        job.done = job.ticket.size;
        finish(job, now);
        return {Kind::Done, nullptr};
    }
    if (!job.clashes.empty()) {
        if (job.worker_control) return {};
        job.worker_control.reset();
        job.phase.clear();
        job.state = JobState::Paused;
        job.message = std::move(question);
        return {Kind::Asked, nullptr};
    }
    // The job thread, the background comparison and the answer to a question
    // may each get here; the part already running is the only one.
    if (job.worker_control) return {Kind::SecondRunning, nullptr};
    job.worker_control = std::make_shared<WorkerControl>();
    return {Kind::StartSecond, job.worker_control};
}

void interrupted(Job& job) {
    job.worker_control.reset();
    job.rate_bps = 0;
    job.phase.clear();
    if (job.state == JobState::Running) {
        job.state = JobState::Paused;
        job.message = std::string(kClosedWhileCopying);
    } else if (job.state == JobState::Queued) {
        job.state = JobState::Paused;
        job.message = std::string(kClosedWhileWaiting);
    }
}

double blend_rate(double stored, double sample) {
    if (!(stored > 0)) return sample;
    return stored + (sample - stored) * 0.18126924692201818;
}

bool status_seen(Job& job, const engine::StatusRecord& figures, uint64_t now_ns) {
    if (job.state != JobState::Running) return false;
    using Kind = engine::StatusRecord::Kind;
    if (figures.completion || figures.kind == Kind::Moving || figures.kind == Kind::Closing)
        job.step.reset();
    else if (figures.kind == Kind::Verifying)
        job.step = JobStep{"verify", figures.percent.value_or(0), figures.percent ? 100u : 0u};
    else
        job.step = JobStep{"settle", 0, 0};
    if (!job.run_sample) {
        restart_moved_figures(job);
        job.run_sample = RunSample{now_ns, now_ns, job.done, job.done, false};
    }
    job.done = figures.completion ? std::max(figures.bytes, job.ticket.size) : figures.bytes;
    RunSample& sample = *job.run_sample;
    if (!sample.closed) {
        sample.last_at_ns = now_ns;
        sample.last_done = job.done;
        if (figures.completion && figures.elapsed_secs) {
            job.moved_secs += static_cast<double>(*figures.elapsed_secs);
            job.moved_bytes += job.done > sample.base_done ? job.done - sample.base_done : 0;
            sample.closed = true;
        }
    }
    if (figures.completion) {
        job.rate_bps = 0;
        job.phase = "Finishing";
        job.lanes_pending = false;
    } else if (figures.kind == Kind::Moving) {
        job.rate_bps = blend_rate(job.rate_bps, figures.rate_bps);
        if (job.rate_bps > 0) {
            job.carried_bps = job.rate_bps >= 18446744073709551615.0
                                  ? std::numeric_limits<uint64_t>::max()
                                  : static_cast<uint64_t>(job.rate_bps);
            job.lanes_pending = false;
        }
        job.phase.clear();
    } else {
        job.rate_bps = 0;
        job.phase = figures.kind == Kind::Verifying ? "Verifying"
                    : figures.kind == Kind::Writing ? "Writing to disk"
                                                    : "Finishing";
    }
    return true;
}

void route_seen(Job& job, const engine::RouteLine& route) {
    job.route = route.route;
    job.checking = route.checking;
    job.https_beside = route.https_beside;
    job.step.reset();
}

void step_seen(Job& job, const engine::StepLine& step) {
    if (step.closing)
        job.step.reset();
    else
        job.step = JobStep{step.kind, step.done, step.total};
}

void reused_seen(Job& job, uint64_t reused) {
    restart_moved_figures(job);
    job.reused = reused;
    job.done = std::max(job.done, reused);
}

void lanes_seen(Job& job, const engine::LanesLine& lanes) {
    // A change of lanes is still pending until data moves on them: the new
    // run may first have to connect.
    job.lanes_running = lanes.lanes;
    job.lanes_why = lanes.reason;
}

void connected_seen(Job& job, std::string_view route) {
    job.route = route;
    job.checking = false;
    job.https_beside = 0;
}

}  // namespace vantoro::desktop
