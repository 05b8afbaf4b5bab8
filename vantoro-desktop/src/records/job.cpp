/*
 * Converts jobs to and from JSON and gives copy-on-write access to a shared job. Writing covers
 * the whole job plus a few values handed in from outside it, while reading restores just the saved
 * part, so a write followed by a read drops live values such as the rate, phase and step. A state
 * travels as a word, looked up in one table for both directions. Tickets, clashes and the receive
 * part are left to their own writers, and a path that cannot be written ends the job's output with
 * an error.
 */
#include "vantoro/desktop/records/job.hpp"

#include <atomic>

#include "vantoro/desktop/store/settings_folder.hpp"
#include "vantoro/util/utf8.hpp"
#include "vantoro/worker/contract/verified_field.hpp"

namespace vantoro::desktop {

namespace {
// The position of each word is the numeric value of its JobState, since both directions cast
// between index and enum. Reordering either side alone would silently load saved jobs in the wrong
// state.
constexpr std::string_view kStateWords[] = {"running", "queued", "paused",
                                            "failed",  "done",   "cancelled"};

// Repeats the words of kStateWords for the error text, so a new state has to be added in both
// places.
constexpr std::string_view kStateExpected =
    "one of `running`, `queued`, `paused`, `failed`, `done`, `cancelled`";

// `put_one` has its result ignored, so this suits element writers that cannot fail. Lists of paths
// use their own loop with VT_TRY instead. An empty list gives an empty array, not null.
template <typename T>
void put_list(json::Writer& out, const std::vector<T>& list, auto&& put_one) {
    out.begin_array();
    for (const auto& item : list) put_one(item);
    out.end_array();
}
}  // namespace

std::string_view job_state_word(JobState s) {
    return kStateWords[static_cast<size_t>(s)];
}

// Matching is exact, including case: "done" is found at index 4 and becomes the JobState with
// value 4, while "Done" is an error.
Result<JobState> match_job_state_name(std::string_view word) {
    for (size_t i = 0; i < std::size(kStateWords); ++i)
        if (kStateWords[i] == word) return static_cast<JobState>(i);
    return fail("unknown variant, expected " + std::string(kStateExpected));
}

// Accepts a plain word or an object whose single key is the word and whose value is null, so
// "paused" and {"paused": null} read alike. An object with a second member or a non-null value is
// a type error.
Result<JobState> read_job_state(const json::Value& v) {
    if (v.is_string()) return match_job_state_name(v.as_string());
    if (v.is_object() && v.members().size() == 1 && v.members()[0].value.is_null())
        return match_job_state_name(v.members()[0].key);
    return std::unexpected(json::invalid_type(v, "enum JobState"));
}

Result<std::vector<PlannedFile>> read_planned_files(const json::Value& v) {
    return json::Decode<std::vector<PlannedFile>>::read(v);
}

// On an error the writer is left with the object still open, and perhaps a key without its value,
// so the caller has to discard what `out` holds.
Result<void> write_job(json::Writer& out, const Job& j, const PublishedFields& published) {
    out.begin_object();
    out.field("id", j.id);
    out.key("ticket");
    write_ticket_view(out, j.ticket);
    out.key("local");
    VT_TRY(put_path(out, j.local));
    out.field("state", job_state_word(j.state))
        .field("done", j.done)
        .field("rateBps", j.rate_bps)
        .field("phase", j.phase);
    out.key("step");
    // The key is present either way, with null standing for no current step.
    if (j.step)
        out.begin_object()
            .field("kind", j.step->kind)
            .field("done", j.step->done)
            .field("total", j.step->total)
            .end_object();
    else
        out.null();
    json_field_verified(out, j.verified)
        .field("reused", j.reused)
        .field("message", j.message)
        .field("details", j.details)
        .field("startedAt", j.started_at)
        .field("finishedAt", j.finished_at);
    out.key("items").begin_array();
    // A plain loop rather than put_list, because put_path can fail and the error has to leave
    // write_job itself.
    for (const auto& item : j.items) VT_TRY(put_path(out, item));
    out.end_array();
    out.key("files");
    put_list(out, j.files.list(), [&](const PlannedFile& f) {
        out.begin_object().field("path", f.path).field("size", f.size).end_object();
    });
    out.field("fileCount", j.file_count)
        .field("leadBytes", j.lead_bytes)
        .field("needsNewLink", j.needs_new_link)
        .field("resumableHere", published.resumable_here);
    // Unlike the optional parts written as null, this key is left out when unset; read_job takes
    // it as a defaulted key, so its absence is accepted.
    if (j.again) out.field("again", *j.again);
    out.field("retryAt", published.retry_at).field("waitingForLink", j.waiting_for_link);
    out.key("receive");
    if (j.receive)
        receive::write_receive(out, *j.receive);
    else
        out.null();
    out.key("clashes");
    put_list(out, j.clashes, [&](const FileClash& c) { write_file_clash(out, c); });
    // For `lanesFrom` a non-empty published value wins over the job's own: published "server" with
    // "card" in the job writes "server", and an empty published value writes "card".
    out.field("same", j.same)
        .field("keep", j.keep)
        .field("replace", j.replace)
        .field("later", j.later)
        .field("firstDone", j.first_done)
        .field("notAllowed", j.not_allowed)
        .field("comparing", j.comparing)
        .field("lanes", j.lanes)
        .field("lanesRunning", j.lanes_running)
        .field("lanesFrom", published.lanes_from.empty() ? j.lanes_from : published.lanes_from)
        .field("lanesWhy", j.lanes_why)
        .field("lanesPending", j.lanes_pending)
        .field("route", j.route)
        .field("checking", j.checking)
        .field("httpsBeside", j.https_beside)
        .field("carriedBps", j.carried_bps)
        .field("movedSecs", j.moved_secs)
        .field("movedBytes", j.moved_bytes)
        .field("blockedBy", j.blocked_by);
    out.end_object();
    return {};
}

// Filling goes through a SavedJob reference, so a field that exists only in Job cannot be named
// here by mistake. The live fields keep the values a new Job starts with.
Result<Job> read_job(const json::Value& value) {
    Job job;
    // Only the saved part reads back; the rest starts afresh.
    SavedJob& j = job;
    json::Record r("struct Job");
    // The positional form lists these 30 keys in this order; through
    // `finishedAt` every value must be given.
    r.required("id", j.id)
        .required("ticket", j.ticket)
        .required("local", j.local)
        .required("state", j.state)
        .required("done", j.done)
        .optional("verified", j.verified)
        .defaulted("reused", j.reused)
        .optional("message", j.message)
        .optional("details", j.details)
        .required("startedAt", j.started_at)
        .optional("finishedAt", j.finished_at)
        .defaulted("items", j.items)
        .defaulted("files", j.files)
        .defaulted("fileCount", j.file_count)
        .defaulted("leadBytes", j.lead_bytes)
        .defaulted("needsNewLink", j.needs_new_link)
        .defaulted("again", j.again)
        .field("receive", json::Presence::Defaulted,
               [&](const json::Value& v) -> Result<void> {
                   // Null is what write_job puts here for a job without a receive part, so it has
                   // to read back as none instead of reaching read_receive.
                   if (v.is_null()) {
                       j.receive.reset();
                       return {};
                   }
                   j.receive = VT_TRY(receive::read_receive(v));
                   return {};
               })
        .defaulted("clashes", j.clashes)
        .defaulted("same", j.same)
        .defaulted("keep", j.keep)
        .defaulted("replace", j.replace)
        .defaulted("later", j.later)
        .defaulted("firstDone", j.first_done)
        .defaulted("notAllowed", j.not_allowed)
        .defaulted("lanes", j.lanes)
        .defaulted("carriedBps", j.carried_bps)
        .defaulted("movedSecs", j.moved_secs)
        .defaulted("movedBytes", j.moved_bytes)
        .defaulted("blockedBy", j.blocked_by);
    VT_TRY(r.read(value));
    return job;
}

// All or nothing: the first entry that fails to read fails the whole list, and no shorter list is
// returned.
Result<std::vector<Job>> read_jobs_json(std::string_view text) {
    return read_file_document(text, [](const json::Value& v) -> Result<std::vector<Job>> {
        if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
        std::vector<Job> jobs;
        jobs.reserve(v.items().size());
        for (const auto& item : v.items()) jobs.push_back(VT_TRY(read_job(item)));
        return jobs;
    });
}

// Gives a job that can be changed without disturbing copies already handed out. With a count of 2,
// the job is cloned and the other holder keeps the old one; with a count of 1 it is changed in
// place. Call it again for each round of edits, because a reference kept from before the job was
// shared would alter what the other holder sees.
Job& JobRef::edit() {
    if (job_.use_count() != 1) {
        job_ = std::make_shared<Job>(*job_);
    } else {
        // The last published copy let go on another thread; see its reads.
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *job_;
}

}  // namespace vantoro::desktop

namespace vantoro::json {
// Specialising Decode lets PlannedFile take part in the generic JSON reading. Both keys are
// required, so an entry without a size is an error and not a file of size 0.
Result<desktop::PlannedFile> Decode<desktop::PlannedFile>::read(const Value& v) {
    desktop::PlannedFile f;
    Record r("struct PlannedFile");
    r.required("path", f.path).required("size", f.size);
    VT_TRY(r.read(v));
    return f;
}

}  // namespace vantoro::json
