#pragma once
// One transfer the user started, as the job list keeps it, saves it to
// transfers.json and sends it to the page.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantoro/desktop/records/boxed.hpp"
#include "vantoro/desktop/records/pinned_file.hpp"
#include "vantoro/desktop/records/saved_server.hpp"
#include "vantoro/desktop/records/ticket_text.hpp"
#include "vantoro/desktop/records/ticket_view.hpp"
#include "vantoro/desktop/records/worker_control.hpp"
#include "vantoro/desktop/store/settings_folder.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/portal/records.hpp"
#include "vantoro/util/error.hpp"
#include "vantoro/util/json_record.hpp"
#include "vantoro/util/json_writer.hpp"

namespace vantoro::desktop {

using receive::Receive;

enum class JobState : uint8_t {
    Running = 0,
    Queued = 1,
    Paused = 2,
    Failed = 3,
    Done = 4,
    Cancelled = 5
};

std::string_view job_state_word(JobState s);
// One of the six words exactly.
Result<JobState> match_job_state_name(std::string_view word);
// A state word, or an object whose one member is a state word with null.
Result<JobState> read_job_state(const json::Value& value);
// Running or queued: the job holds or waits for a run slot.
inline bool is_active(JobState s) {
    return s == JobState::Running || s == JobState::Queued;
}

// One planned file of a folder send: its path within the send and its size.
using PlannedFile = engine::PlannedFile;
Result<std::vector<PlannedFile>> read_planned_files(const json::Value& value);

// The planned files of a folder send, never changed once made: every copy of
// the job shares them, so a progress line that copies a running job does not
// copy up to 500 file names with it. Reads like the list it holds.
class PlannedFiles {
  public:
    PlannedFiles() = default;
    PlannedFiles(std::vector<PlannedFile> files)
        : files_(files.empty()
                     ? nullptr
                     : std::make_shared<const std::vector<PlannedFile>>(std::move(files))) {}
    PlannedFiles(std::initializer_list<PlannedFile> files)
        : PlannedFiles(std::vector<PlannedFile>(files)) {}

    const std::vector<PlannedFile>& list() const { return files_ ? *files_ : nothing(); }
    size_t size() const { return list().size(); }
    bool empty() const { return list().empty(); }
    auto begin() const { return list().begin(); }
    auto end() const { return list().end(); }
    const PlannedFile& front() const { return list().front(); }
    const PlannedFile& operator[](size_t i) const { return list()[i]; }
    bool operator==(const PlannedFiles& o) const { return list() == o.list(); }

  private:
    static const std::vector<PlannedFile>& nothing() {
        static const std::vector<PlannedFile> none;
        return none;
    }
    std::shared_ptr<const std::vector<PlannedFile>> files_;
};

struct JobStep {
    std::string kind;
    uint64_t done = 0;
    uint64_t total = 0;
    bool operator==(const JobStep&) const = default;
};

// The moving time and bytes of the current run, as its status lines show
// them; summed into the job's movedSecs and movedBytes when the run closes.
struct RunSample {
    uint64_t since_ns = 0;  // monotonic, the run's first counted line
    uint64_t last_at_ns = 0;
    uint64_t base_done = 0;
    uint64_t last_done = 0;
    bool closed = false;
};

// Where a setting that forces a run's protocol lives ("server" or "settings").
struct TransportOverride {
    std::string source;
    Transport transport = Transport::Auto;
};

// A job in three parts. Times are Unix seconds, sizes bytes, rates bits per
// second. Its state changes only through job_transitions.hpp.

// What transfers.json keeps and reads back, in the order of its keys.
struct SavedJob {
    uint64_t id = 0;
    TicketView ticket;
    std::filesystem::path local;
    JobState state = JobState::Queued;
    uint64_t done = 0;
    std::optional<bool> verified;
    uint64_t reused = 0;
    std::optional<std::string> message;
    std::optional<std::string> details;
    uint64_t started_at = 0;
    std::optional<uint64_t> finished_at;
    std::vector<std::filesystem::path> items;
    PlannedFiles files;  // the first 500 of a planned folder send
    uint64_t file_count = 0;
    uint64_t lead_bytes = 0;
    bool needs_new_link = false;
    std::optional<std::string> again;
    // On the heap: most jobs have none, and inline it would be a third of
    // every job's size, in a list of thousands copied on each change.
    Boxed<Receive> receive;
    std::vector<FileClash> clashes;
    std::vector<std::string> same;
    std::vector<std::string> keep;
    std::vector<std::string> replace;
    std::vector<std::string> later;
    bool first_done = false;
    std::vector<std::string> not_allowed;
    uint8_t lanes = 0;
    uint64_t carried_bps = 0;
    double moved_secs = 0;
    uint64_t moved_bytes = 0;
    std::string blocked_by;
};

// What this process shows of the job while it lives: written with the job
// (for the page, and into transfers.json among the saved keys) but never
// read back.
struct LiveJob {
    double rate_bps = 0;
    std::string phase;
    std::optional<JobStep> step;
    bool waiting_for_link = false;
    bool comparing = false;
    uint8_t lanes_running = 0;
    std::string lanes_from;
    std::string lanes_why;
    bool lanes_pending = false;
    std::string route;
    bool checking = false;
    uint8_t https_beside = 0;
};

// Memory only, never written: the link a run starts from and what steers the
// run the job holds.
struct JobRun {
    std::optional<TicketText> ticket_text;  // and the ticket it reads as
    std::optional<std::string> portal_link;
    std::optional<TransportOverride> transport_override;
    std::optional<PinnedFile> pinned;               // a handed-off file: how it was checked
    std::shared_ptr<WorkerControl> worker_control;  // shared by copies
    bool restart_for_lanes = false;
    bool continuing = false;
    std::optional<RunSample> run_sample;
    // Which background comparison of the put-off names may settle them: one
    // a pause gave up on, or an older one, finds its results dropped.
    uint64_t comparison = 0;
};

struct Job : SavedJob, LiveJob, JobRun {};

// The values only a published copy carries.
struct PublishedFields {
    bool resumable_here = false;
    std::optional<std::string> retry_at;
    // Where a running job's lane count comes from; empty writes the job's own.
    std::string lanes_from;
};

// Writes one job; a path that is not valid UTF-8 fails with "path contains
// invalid UTF-8 characters" and leaves the writer unusable.
Result<void> write_job(json::Writer& out, const Job& job, const PublishedFields& published = {});

// The text of transfers.json: the pretty array of the jobs in list order.
template <typename Jobs>
Result<std::string> write_jobs_json(const Jobs& jobs);

// One job in the object form or the positional form.
Result<Job> read_job(const json::Value& value);

// The content of transfers.json: one array of jobs with only white space
// around it. Any fault anywhere fails the whole list.
Result<std::vector<Job>> read_jobs_json(std::string_view text);

// A job as the list holds it: an immutable record shared with every published
// copy taken from it. A change under the state lock copies the record first
// when a published copy still holds it, so copies never see a change.
class JobRef {
  public:
    JobRef() = default;
    explicit JobRef(Job job) : job_(std::make_shared<Job>(std::move(job))) {}

    const Job& operator*() const { return *job_; }
    const Job* operator->() const { return job_.get(); }
    // The record to change; call only under the lock that guards the list.
    Job& edit();
    std::shared_ptr<const Job> share() const { return job_; }

  private:
    std::shared_ptr<Job> job_;
};

inline const Job& as_job(const Job& job) {
    // An identity beside the overloads below, used on the elements of a list
    // that outlives the call.
    return job;  // NOLINT(bugprone-return-const-ref-from-parameter)
}
inline const Job& as_job(const JobRef& job) {
    return *job;
}
inline const Job& as_job(const std::shared_ptr<const Job>& job) {
    return *job;
}

template <typename Jobs>
Result<std::string> write_jobs_json(const Jobs& jobs) {
    json::Writer out(json::Style::Pretty);
    out.begin_array();
    for (const auto& job : jobs) VT_TRY(write_job(out, as_job(job)));
    out.end_array();
    return out.take();
}

}  // namespace vantoro::desktop

namespace vantoro::json {
template <>
struct Decode<desktop::JobState> {
    static Result<desktop::JobState> read(const Value& v) { return desktop::read_job_state(v); }
};
template <>
struct Decode<desktop::PlannedFile> {
    static Result<desktop::PlannedFile> read(const Value& v);
};
template <>
struct Decode<desktop::PlannedFiles> {
    static Result<desktop::PlannedFiles> read(const Value& v) {
        auto files = desktop::read_planned_files(v);
        if (!files) return std::unexpected(std::move(files).error());
        return desktop::PlannedFiles(std::move(*files));
    }
};
}  // namespace vantoro::json
