#include "job_bodies.hpp"

#include <algorithm>

#include "command_bodies.hpp"
#include "vantoro/desktop/jobs/new_link_page.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/jobs/server_commands.hpp"
#include "vantoro/desktop/run/job_thread.hpp"
#include "vantoro/desktop/run/runner.hpp"
#include "vantoro/desktop/run/server_reports.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/util/utf8.hpp"

namespace vantoro::desktop::bodies {

namespace fs = std::filesystem;

namespace {

// Moves each held version over the file in the set's folder; the text of the
// last move that failed, none when all moved.
std::optional<std::string> replace_held_files(const Job& job,
                                              const std::vector<std::string>& names) {
    const fs::path held = held_marker_path(job);
    const fs::path folder = job.local / job.ticket.file_name;
    std::optional<std::string> failed;
    for (const auto& name : names) {
        // The names come from the server and from transfers.json: only a
        // path inside the folder is joined to it.
        auto inside = engine::check_index_path(name);
        Result<void> moved = inside ? engine::move_file_into_place(held / *inside, folder / *inside)
                                    : fail("the name does not stay inside the folder");
        if (!moved)
            failed =
                "Vantoro could not replace " + lossy_utf8(name) + ": " + moved.error().to_string();
    }
    return failed;
}

// Without its link in memory a job either has a link the server no longer
// takes, or one that was only forgotten when Vantoro closed and still works.
std::string paste_link_again(std::string_view file_name, bool needs_new_link) {
    if (needs_new_link)
        return "This link cannot be used again. Paste a new link for " + std::string(file_name) +
               " below and it continues here.";
    return "Vantoro does not keep links once it is closed. Paste the link for " +
           std::string(file_name) + " below again, or a new one, and it continues here.";
}

// Resume: the job starts or queues when it can; otherwise the page its link
// came from opens so the user can fetch a new one, or a sentence says what
// to do instead.
Answer resume_job(Shell& shell, AppState& state, uint64_t id) {
    if (start_or_queue_job(state, id, false)) return "null";
    std::string page;
    {
        auto lock = state.lock();
        JobRef* ref = lock->find_job(id);
        if (!ref) return std::unexpected(std::string(kJobNotInList));
        if ((*ref)->receive) return std::unexpected(std::string(kSendRestFromLink));
        auto openable = openable_link_page(**ref);
        if (!openable)
            return std::unexpected(
                paste_link_again((*ref)->ticket.file_name, (*ref)->needs_new_link));
        page = std::move(*openable);
        // Shown at once; transfers.json does not keep it.
        ref->edit().waiting_for_link = true;
    }
    pump_jobs(state);
    // The browser may be slow to start: no lock is held here.
    if (auto opened = shell.open_uri(page); !opened)
        return std::unexpected(std::string(kCouldNotOpenBrowser) + opened.error().to_string());
    return "null";
}

}  // namespace

void dismiss(Call call) {
    const uint64_t id = *call.args.id("offer");
    {
        auto lock = call.state->lock();
        auto asked = std::find_if(lock->offers.begin(), lock->offers.end(),
                                  [&](const LinkOffer& o) { return o.id == id && o.clash; });
        // The user keeps the file that is already there.
        if (asked != lock->offers.end()) spawn_job_report(asked->ticket_text, "kept", 0);
        std::erase_if(lock->offers, [&](const LinkOffer& o) { return o.id == id; });
    }
    pump_jobs(*call.state);
    call.reply.null();
}

void pause(Call call) {
    pause_job(*call.state, *call.args.id("job"));
    call.reply.null();
}

void cancel(Call call) {
    cancel_job(*call.state, *call.args.id("job"));
    call.reply.null();
}

void change_lanes(Call call) {
    desktop::change_lanes(*call.state, *call.args.id("job"), *call.args.small("lanes"));
    call.reply.null();
}

void resolve_clashes(Call call) {
    const uint64_t id = *call.args.id("job");
    const bool replace = *call.args.flag("replace");
    AppState& state = *call.state;
    Answered then = Answered::Pump;
    {
        auto lock = state.lock();
        JobRef* ref = lock->find_job(id);
        if (!ref) return call.reply.error(std::string(kJobNotInList));
        const Job& job = **ref;
        // A set download's arrived versions wait in the held folder: the
        // ones to replace with move over, and whatever is still there
        // afterwards is not wanted.
        std::optional<std::string> held_failure;
        if (job.ticket.set && job.ticket.direction == "download") {
            std::vector<std::string> names;
            names.reserve(job.clashes.size());
            for (const auto& clash : job.clashes) names.push_back(clash.path);
            if (replace) held_failure = replace_held_files(job, names);
            std::error_code ec;
            fs::remove_all(held_marker_path(job), ec);
        }
        then = question_answered(ref->edit(), replace, std::move(held_failure), unix_now_secs());
        if (then == Answered::KeptOnServer) spawn_job_report((*ref)->ticket_text, "kept", 0);
        lock.save_jobs();
    }
    switch (then) {
        case Answered::Pump:
        case Answered::KeptOnServer:
            pump_jobs(state);
            break;
        case Answered::ContinueRun:
            continue_after_first_part(state, id);
            break;
        case Answered::StartAgain:
            if (!start_or_queue_job(state, id, false)) {
                pump_jobs(state);
                return call.reply.error(std::string(kOpenLinkAgain));
            }
            break;
    }
    call.reply.null();
}

void resume(Call call) {
    call.reply(resume_job(*call.shell, *call.state, *call.args.id("job")));
}

void start_now(Call call) {
    if (start_or_queue_job(*call.state, *call.args.id("job"), true)) return call.reply.null();
    call.reply.error(std::string(kNeedsNewLinkToStart));
}

void remove(Call call) {
    remove_jobs_by_id(*call.state, {*call.args.id("job")});
    call.reply.null();
}

void use_automatic(Call call) {
    const uint64_t id = *call.args.id("job");
    if (auto reset = reset_server_transport(*call.state, id); !reset)
        return call.reply.error(std::move(reset.error()));
    call.reply(resume_job(*call.shell, *call.state, id));
}

}  // namespace vantoro::desktop::bodies
