#pragma once
// The window process's one shared state: jobs, offers, settings, trusted
// certificate views, the banner texts and the run's counters, behind one
// lock. Every change takes the lock through a StateLock, saves what changed
// through it, releases it and then pumps (see pump.hpp).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vantoro/desktop/jobs/job_transitions.hpp"
#include "vantoro/desktop/jobs/runner_calls.hpp"
#include "vantoro/desktop/jobs/snapshot.hpp"
#include "vantoro/desktop/jobs/version_verdict.hpp"
#include "vantoro/desktop/records/job.hpp"
#include "vantoro/desktop/records/offer.hpp"
#include "vantoro/desktop/records/settings.hpp"
#include "vantoro/desktop/store/ordered_save.hpp"
#include "vantoro/desktop/store/store.hpp"

namespace vantoro::desktop {

class AppState;

// Delivers a snapshot to the page; called without the state lock.
using Publisher = std::function<void(Snapshot)>;

// Everything the state lock guards.
struct SharedState {
    std::vector<JobRef> jobs;
    std::vector<LinkOffer> offers;
    Settings settings;
    std::vector<CertificateView> trusted;
    std::optional<std::string> notice;
    std::optional<std::string> update;
    std::set<std::string> opened_links;
    std::map<std::string, VersionVerdict> version_checks;
    uint64_t next_id = 1;

    // The job with this id (first match), or null.
    JobRef* find_job(uint64_t id);
};

// Holds the state lock. Saves asked for under it are taken in order while it
// is held and written after it is released, before the holder goes on.
class StateLock {
  public:
    explicit StateLock(AppState& state);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    SharedState* operator->() { return shared_; }
    SharedState& operator*() { return *shared_; }

    // Takes the current settings / job list for saving.
    void save_settings();
    void save_jobs();
    // Releases the lock and writes the saves taken; the destructor does the
    // same when this was not called.
    void unlock();

  private:
    AppState& state_;
    std::unique_lock<std::mutex> lock_;
    SharedState* shared_;
    std::optional<uint64_t> settings_ticket_;
    std::optional<uint64_t> jobs_ticket_;
};

// The files of the settings folder that were there at start-up but could
// not be read (nor set aside): they are left as they are, and this run never
// saves over them.
struct KeptFiles {
    bool settings = false;
    bool jobs = false;
};

class AppState : public std::enable_shared_from_this<AppState> {
  public:
    AppState(std::filesystem::path exe_path, std::filesystem::path default_download_dir,
             Store store, Publisher publisher, RunnerCalls runner, KeptFiles kept = {});

    const std::filesystem::path exe_path;
    const std::filesystem::path default_download_dir;
    const Store store;
    const Publisher publisher;
    const RunnerCalls runner;
    const KeptFiles kept;

    StateLock lock() { return StateLock(*this); }

    // The lock is held while the publishing gate decides; see pump_jobs.
    struct PublishGate {
        std::mutex mutex;
        bool publishing = false;
        bool due = false;
    } publish_gate;

  private:
    friend class StateLock;
    // Writes one file's saves; the first failure after a success is told on
    // the page as well as on standard error.
    OrderedSave::Write file_writer(std::string_view name, std::string_view what);

    std::mutex mutex_;
    SharedState shared_;
    OrderedSave settings_saves_;
    OrderedSave jobs_saves_;
};

// Builds the state from the settings folder's files; never fails. A file
// whose content does not read is set aside first; one that cannot be read at
// all (or set aside) is kept as it is and never saved over, and the notice
// says so. Jobs that were running or queued come back paused; nothing is
// saved or published. The state keeps `runner` (the program's is
// job_runner(), run/runner.hpp) for as long as it lives.
std::shared_ptr<AppState> load_state(Store store, std::filesystem::path exe_path,
                                     std::filesystem::path default_download_dir,
                                     Publisher publisher, RunnerCalls runner = {});

// The views of the certificates that parse, in order.
std::vector<CertificateView> describe_trusted_certificates(const std::vector<tls::Der>& list);

// The download folder setting, else the default found at start-up.
std::filesystem::path effective_download_dir(const AppState& state, const Settings& settings);

// Whole seconds since 1970 by the system clock; 0 before 1970.
uint64_t unix_now_secs();

}  // namespace vantoro::desktop
