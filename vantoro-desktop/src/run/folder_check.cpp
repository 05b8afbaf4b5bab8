/*
 * Settles which files of a send really travel, given what the server already has.
 * check_folder_on_server returns the names to skip, an empty list when the check could not be
 * made, or nothing when the job is not to run now. If some clashes are undecided while other files
 * can go, those others are sent first and the undecided names wait in later; check_send_clashes
 * compares them, and second_part sends the ones to be replaced. Requests and disk walks work on a
 * copy of the job, and results are written to the live job, looked up again under the lock.
 */
#include "vantoro/desktop/run/folder_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "counted_sentence.hpp"
#include "name_lists.hpp"
#include "vantoro/desktop/jobs/chosen_items.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/link/single_ticket.hpp"
#include "vantoro/desktop/run/clash_sorting.hpp"
#include "vantoro/desktop/run/job_helpers.hpp"
#include "vantoro/desktop/run/job_thread.hpp"
#include "vantoro/desktop/run/server_reports.hpp"
#include "vantoro/desktop/store/checksums.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/path_match.hpp"
#include "vantoro/receive/placement.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

namespace {

Names without(Names names, const Names& gone) {
    std::erase_if(names, [&](const std::string& n) { return listed(gone, n); });
    return names;
}

std::string folder_sentence(const std::string& path) {
    return "The server has a folder named " + path +
           " where one of your files would go. Rename yours, then choose Retry.";
}

// One question covers all the records. For one record in Compare mode it begins "The server
// already has a different file with this name"; for three, "The server already has different files
// with 3 of these names".
std::string clash_question(const std::vector<FileClash>& records, bool compare) {
    const size_t n = records.size();
    // The first record without a checksum sets the reason for the whole question, even if others
    // were compared.
    auto unavailable = std::find_if(records.begin(), records.end(), [](const FileClash& c) {
        return c.checksum_unavailable.has_value();
    });
    if (unavailable != records.end()) {
        const std::string& word = *unavailable->checksum_unavailable;
        // Any word other than these two gets the general reason that the checksums could not be
        // created.
        std::string reason =
            word == "disabled" ? "This server has file comparison turned off"
            : word == "notStored"
                ? "The server does not have the needed checksums and is not set to "
                  "create them"
                : "The server could not create the needed checksums";
        return many_or_one(n,
                           reason +
                               ", so Vantoro cannot tell whether this file is identical. "
                               "Send yours and replace, or keep the server's?",
                           reason + ", so Vantoro cannot tell whether these ",
                           " files are identical. Send yours and replace, or keep the server's?");
    }
    const std::string d = compare ? "different " : "";
    return many_or_one(
        n,
        "The server already has a " + d + "file with this name. Replace it, or keep the server's?",
        "The server already has " + d + "files with ",
        " of these names. Replace them, or keep the server's?");
}

// Names handed to one-file jobs of their own, so only their changes travel.
Names single_tickets(AppState& state, const receive::HttpsClient& client,
                     const engine::Ticket& ticket, const std::vector<fs::path>& items,
                     const Names& names) {
    // An empty result means no name was handed over, so the callers leave them all in the main
    // send.
    if (names.empty()) return {};
    auto owner = state.weak_from_this().lock();
    if (!owner) return {};
    return request_single_ticket(owner, client, ticket, items, names);
}

// The plan without the skipped names, walked outside the lock.
std::optional<JobPlan> plan_without(const std::vector<fs::path>& items, const Names& skip) {
    auto plan = plan_send(items, skip);
    // Callers apply a plan only if there is one; after a failed walk the job keeps the plan it
    // had.
    if (!plan) return std::nullopt;
    return std::move(*plan);
}

// Prepares the send of the names put off earlier. Only those now marked replace count: with a, b
// and c in later, b and c in replace, and c refused by the server, b alone is sent and every other
// file of the list is skipped.
std::optional<Names> second_part(AppState& state, const Job& job, const TicketText& ticket_text) {
    Names names;
    for (const auto& n : job.later)
        if (listed(job.replace, n)) names.push_back(n);
    Names refused, one_file;
    const auto& ticket = ticket_text.read();
    // A missing ticket becomes a failed client, so one test below covers both. In that case no
    // replacement is asked for and the names stay in the send as they are.
    auto client =
        ticket ? receive::ticket_client(*ticket) : Result<receive::HttpsClient>(fail("no ticket"));
    if (ticket && client) {
        refused = receive::request_replacements(*client, *ticket, names);
        // Refused names go out before the one-file jobs are requested, so no such job is made for
        // a file the server will not replace.
        names = without(std::move(names), refused);
        one_file = single_tickets(state, *client, *ticket, job.items, names);
    }
    names = without(std::move(names), refused);
    names = without(std::move(names), one_file);

    // What is left to send, walked before the lock is taken.
    Names skip;
    std::optional<JobPlan> plan;
    std::optional<std::string> unreadable;
    // Nothing is left to send, because no name was to be replaced, the server refused them, or
    // they went to one-file jobs. The plan then covers the whole choice again.
    if (names.empty()) {
        plan = plan_without(job.items, {});
    } else if (auto list = engine::check_send_list(job.items)) {
        // The skip list is the reverse of names: every file that would be sent and is not one of
        // them.
        for (const auto& f : list->files)
            if (!listed(names, f.path)) skip.push_back(f.path);
        plan = plan_without(job.items, skip);
    } else {
        unreadable = list.error().to_string();
    }
    if (unreadable) {
        // The job cannot go on without knowing what it sends: left running
        // it would wait for a worker that never starts.
        fail_job(state, job.id, "Vantoro cannot read what was chosen: " + *unreadable);
        return std::nullopt;
    }

    std::optional<Names> out;
    {
        // The job may have been removed while the server was asked, so it is looked up anew
        // instead of trusting the copy.
        auto lock = state.lock();
        JobRef* ref = lock->find_job(job.id);
        if (!ref) return std::nullopt;
        Job& j = ref->edit();
        drop_decided_names(j, refused);
        if (plan) apply_plan(j, std::move(*plan));
        // The job ends here. out stays empty, which tells the caller not to start a run.
        if (names.empty()) {
            spawn_job_report(ticket_text, "kept", 0);
            second_part_not_needed(j,
                                   one_file.empty()
                                       ? std::nullopt
                                       : std::optional(replaced_files_note(one_file.size())),
                                   unix_now_secs());
        } else {
            // The second part counts its progress from zero, not from where the first part ended.
            j.done = 0;
            j.phase = names.size() == 1 ? "Replacing 1 file"
                                        : "Replacing " + std::to_string(names.size()) + " files";
            out = std::move(skip);
        }
        lock.save_jobs();
    }
    pump_jobs(state);
    return out;
}

// Splits the send in two. Undecided names go to later, while new files and accepted replacements
// go now. With ten files of which a is undecided and b is marked replace, a waits, b goes if the
// server accepts it, and so do the eight others.
std::optional<Names> defer_undecided_clashes(AppState& state, uint64_t id,
                                             const TicketText& ticket_text,
                                             const receive::HttpsClient& client,
                                             const engine::Ticket& ticket, const Job& job,
                                             const std::vector<receive::Clash>& clashes,
                                             IfExists mode, bool fresh) {
    Names replacing;
    for (const auto& c : clashes)
        if (listed(job.replace, c.path)) replacing.push_back(c.path);
    const Names refused = receive::request_replacements(client, ticket, replacing);
    Names accepted = replacing;
    // fresh means that at least one file is not on the server yet. Without one, the accepted
    // replacements are all this part has to send, and handing them to one-file jobs could leave it
    // empty.
    if (fresh) {
        accepted = without(std::move(accepted), refused);
        const Names one_file = single_tickets(state, client, ticket, job.items, accepted);
        accepted = without(std::move(accepted), one_file);
    }
    Names later, skip;
    std::vector<FileClash> records;
    for (const auto& c : clashes) {
        // Undecided means that neither the user nor an earlier comparison has settled the name.
        if (!listed(job.keep, c.path) && !listed(job.replace, c.path) &&
            !listed(job.same, c.path)) {
            later.push_back(c.path);
            // Only Ask mode has its questions ready now. In Compare mode the records come later,
            // once the contents have been compared.
            if (mode == IfExists::Ask) records.push_back(make_file_clash(job.items, c.path, &c));
        }
        // The second test is needed when fresh is false: refused names were not taken out of
        // accepted then.
        if (!listed(accepted, c.path) || listed(refused, c.path)) skip.push_back(c.path);
    }
    spawn_job_report(ticket_text, "deferred", 0);
    auto plan = plan_without(job.items, skip);
    {
        auto lock = state.lock();
        JobRef* ref = lock->find_job(id);
        if (!ref) return std::nullopt;
        Job& j = ref->edit();
        drop_decided_names(j, refused);
        send_split(j, std::move(later), std::move(records), mode == IfExists::Compare);
        if (plan) apply_plan(j, std::move(*plan));
        lock.save_jobs();
    }
    pump_jobs(state);
    return skip;
}

// Goes on while the job is there to go on for (see comparison_goes_on).
bool job_still_there(AppState& state, uint64_t id) {
    auto lock = state.lock();
    const JobRef* ref = lock->find_job(id);
    return ref && comparison_goes_on(**ref);
}

}  // namespace

// The order is: look for folders in the way, split the send if that helps, wait for files still
// arriving, compare, then ask, skip or send. Where no ticket, list or answer can be had, it
// returns an empty list, so a failed check does not hold up the send.
std::optional<Names> check_folder_on_server(AppState& state, uint64_t id,
                                            const TicketText& ticket_text) {
    auto job = clone_job_by_id(state, id);
    if (!job) return std::nullopt;
    // The first part is through and names are still waiting, so this run is for those and the full
    // check is not repeated.
    if (job->first_done && !job->later.empty()) return second_part(state, *job, ticket_text);

    const auto& ticket = ticket_text.read();
    if (!ticket) return Names{};
    auto list = engine::check_send_list(job->items);
    if (!list) return Names{};
    auto client = receive::ticket_client(*ticket);
    if (!client) return Names{};
    const auto& asked = list->files;

    set_job_phase(state, id, std::string(kLookingOnServer));
    // Read once for the whole check, so a change in Settings meanwhile cannot mix two modes.
    const IfExists mode = state.lock()->settings.if_exists;
    // Asks without checksums first, which is enough to find folders and to count what is
    // undecided.
    auto found = ask_server_clashes(*client, *ticket, asked, false);
    if (!found) return Names{};
    for (const auto& c : found->clashes) {
        if (!c.folder) continue;
        fail_job(state, id, folder_sentence(c.path));
        return std::nullopt;
    }
    // Every entry names a distinct asked file, so there are never more
    // clashes than files.
    size_t undecided = 0, in_replace = 0;
    for (const auto& c : found->clashes) {
        // listed gives 0 or 1 here, so both lines count names.
        in_replace += listed(job->replace, c.path);
        undecided += !listed(job->same, c.path) && !listed(job->keep, c.path) &&
                     !listed(job->replace, c.path);
    }
    // Replace mode has nothing to decide: it neither splits the send nor waits, and every clash is
    // added to the replace set below.
    if (mode != IfExists::Replace) {
        // Counts the files that could go at once: ten asked, four clashes and one of those marked
        // replace make 10 - 4 + 1 = 7. With 0 there is nothing to send ahead, so the clashes are
        // settled right away.
        const size_t others = asked.size() - found->clashes.size() + in_replace;
        if (others != 0 && undecided > 0)
            return defer_undecided_clashes(state, id, ticket_text, *client, *ticket, *job,
                                           found->clashes, mode,
                                           asked.size() > found->clashes.size());
        auto waited = wait_for_pending_clashes(*client, *ticket, asked, std::move(*found),
                                               [&](std::optional<uint64_t> percent) {
                                                   return waiting_progress_text(state, id, percent);
                                               });
        // The progress text could not be set, so the job is no longer active and there is nothing
        // more to work out.
        if (!waited) return Names{};
        found = std::move(*waited);
        if (mode == IfExists::Compare) {
            auto compared =
                wait_for_server_clashes(*client, *ticket, asked, [&](uint64_t d, uint64_t t) {
                    return server_copies_progress_text(state, id, d, t);
                });
            // If the comparison fails, the earlier answer is used, so what remains unsettled is
            // put to the user.
            if (compared) found = std::move(*compared);
        }
    }

    // A copy, so that names added for Replace mode do not end up in the job as if the user had
    // chosen them.
    Names replace_set = job->replace;
    if (mode == IfExists::Replace)
        for (const auto& c : found->clashes) replace_set.push_back(c.path);
    SortedClashes sorted = sort_server_clashes(
        job->items, found->clashes, job->keep, replace_set,
        [&](const fs::path& p) { return compare_local_checksum(mode, state, id, p); });

    // Clears the progress text and also notices a job that stopped being active while files were
    // read.
    if (!set_phase_if_active(state, id, "")) return Names{};
    // Looked at again because the answer may be a newer one than the first folder check saw.
    if (sorted.folder) {
        fail_job(state, id, folder_sentence(*sorted.folder));
        return std::nullopt;
    }
    // The question is built before the records are moved, as it counts them and reads their
    // reasons.
    if (!sorted.records.empty()) {
        std::string question = clash_question(sorted.records, mode == IfExists::Compare);
        pause_with_question(state, id, ticket_text, std::move(sorted.records),
                            std::move(sorted.same), std::move(question));
        return std::nullopt;
    }

    const Names refused = receive::request_replacements(*client, *ticket, sorted.replace);
    const Names accepted = without(sorted.replace, refused);
    const Names one_file = single_tickets(state, *client, *ticket, job->items, accepted);
    // Gathers everything this job does not send itself. Of five files a to e, with a the same, b
    // kept, c refused and d given a one-file job, only e is left.
    Names skip = sorted.same;
    skip.insert(skip.end(), sorted.keep.begin(), sorted.keep.end());
    skip.insert(skip.end(), refused.begin(), refused.end());
    skip.insert(skip.end(), one_file.begin(), one_file.end());

    // Nothing is left only when every file of the send is accounted for; a
    // name the server listed twice must not stand in for one it never had.
    const std::set<std::string> skipped(skip.begin(), skip.end());
    const std::set<std::string> same(sorted.same.begin(), sorted.same.end());
    bool nothing_left = true, all_same = true;
    for (const auto& f : asked) {
        nothing_left = nothing_left && skipped.contains(f.path);
        all_same = all_same && same.contains(f.path);
    }
    std::optional<JobPlan> plan;
    // With nothing to skip, the plan the job already has still fits, and the disk need not be
    // walked again.
    if (!nothing_left && !skip.empty()) plan = plan_without(job->items, skip);

    std::optional<Names> out;
    {
        auto lock = state.lock();
        JobRef* ref = lock->find_job(id);
        if (!ref) return std::nullopt;
        Job& j = ref->edit();
        // Replaces the results of an earlier check, so a retry does not keep old matches or old
        // questions.
        j.same = sorted.same;
        j.clashes.clear();
        drop_decided_names(j, refused);
        if (nothing_left) {
            nothing_left_to_send(j,
                                 one_file.empty()
                                     ? std::nullopt
                                     : std::optional(replaced_files_note(one_file.size())),
                                 all_same, unix_now_secs());
            // Reported as skipped only if no one-file job took a name over; otherwise some of the
            // files are still to travel in those jobs.
            if (one_file.empty()) spawn_job_report(j.ticket_text, "skipped", j.ticket.size);
        } else {
            if (plan) apply_plan(j, std::move(*plan));
            // The worker gets the same skip list the plan was made with, so the totals match what
            // is sent.
            out = std::move(skip);
        }
        lock.save_jobs();
    }
    pump_jobs(state);
    return out;
}

namespace {

// Ends a comparison that could not be finished. Each name in later without an answer becomes a
// question, with no facts about the server's file, so the job does not wait for a result that will
// not come.
void record_unchecked(AppState& state, uint64_t id, uint64_t run) {
    auto job = clone_job_by_id(state, id);
    // An early test that saves reading the files for an outdated run. The one that counts is
    // comparison_failed under the lock, since the run can change in between.
    if (!job || !comparison_current(*job, run)) return;
    std::vector<FileClash> records;
    for (const auto& n : job->later)
        if (!listed(job->keep, n) && !listed(job->replace, n))
            records.push_back(make_file_clash(job->items, n, nullptr));
    {
        auto lock = state.lock();
        JobRef* ref = lock->find_job(id);
        if (!ref || !comparison_failed(ref->edit(), run, std::move(records))) return;
        lock.save_jobs();
    }
    pump_jobs(state);
    continue_after_first_part(state, id);
}

}  // namespace

// Takes the job's current comparison as the one that failed.
void record_unchecked_clashes(AppState& state, uint64_t id) {
    if (auto job = clone_job_by_id(state, id)) record_unchecked(state, id, job->comparison);
}

// Compares the names in later with the server's files after a split send. Any step that fails
// turns to record_unchecked, so the names end up as questions instead of staying undecided.
void check_send_clashes(AppState& state, uint64_t id, const receive::Pacer& pacer) {
    auto job = clone_job_by_id(state, id);
    if (!job) return;
    // Remembers which comparison this is. The result is handed in with this number, and one that
    // is out of date changes nothing.
    const uint64_t run = job->comparison;
    auto ticket =
        job->ticket_text ? job->ticket_text->read() : Result<engine::Ticket>(fail("no ticket"));
    auto client =
        ticket ? receive::ticket_client(*ticket) : Result<receive::HttpsClient>(fail("no ticket"));
    if (!ticket || !client) return record_unchecked(state, id, run);

    std::vector<receive::PlannedFile> asked;
    for (const auto& n : job->later) {
        auto local = receive::path_matches_list(job->items, n);
        struct stat st{};
        // Only regular files that still exist are asked about. A name left out here cannot be in
        // the answer, so it counts as gone below.
        if (local && ::stat(local->c_str(), &st) == 0 && S_ISREG(st.st_mode))
            asked.push_back({n, static_cast<uint64_t>(st.st_size)});
    }
    // Lets the long waits end soon after the job is paused or removed, instead of running on to
    // their end.
    auto going = [&] { return job_still_there(state, id); };
    auto found = ask_server_clashes(*client, *ticket, asked, false);
    if (!found) return record_unchecked(state, id, run);
    auto waited = wait_for_pending_clashes(
        *client, *ticket, asked, std::move(*found),
        [&](std::optional<uint64_t>) { return going(); }, pacer);
    if (!waited) return record_unchecked(state, id, run);
    auto compared = wait_for_server_clashes(*client, *ticket, asked,
                                            [&](uint64_t, uint64_t) { return going(); });
    if (!compared) return record_unchecked(state, id, run);
    // Copied again after the waits, so that answers the user gave meanwhile are respected in the
    // sorting.
    auto now = clone_job_by_id(state, id);
    if (!now) return;
    // Local checksums are worked out whatever the current setting is, unlike in the check before a
    // send.
    SortedClashes sorted = sort_server_clashes(
        now->items, compared->clashes, now->keep, now->replace, [&](const fs::path& p) {
            return local_file_checksum(state.store, p, [&](uint64_t, uint64_t) { return going(); });
        });
    // Names in later that the server's answer does not mention. With a and b waiting and only a in
    // the answer, b is gone and needs no question.
    Names gone;
    for (const auto& n : now->later)
        if (std::none_of(compared->clashes.begin(), compared->clashes.end(),
                         [&](const receive::Clash& c) { return c.path == n; }))
            gone.push_back(n);
    {
        auto lock = state.lock();
        JobRef* ref = lock->find_job(id);
        // A pause ended this comparison, or a newer one took its place.
        if (!ref ||
            !comparison_done(ref->edit(), run, sorted.same, gone, std::move(sorted.records)))
            return;
        lock.save_jobs();
    }
    // Runs with the lock released, and only after a result that was accepted and saved.
    pump_jobs(state);
    continue_after_first_part(state, id);
}

}  // namespace vantoro::desktop
