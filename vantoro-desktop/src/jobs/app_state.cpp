#include "vantoro/desktop/jobs/app_state.hpp"

#include <chrono>

#include "vantoro/desktop/store/settings_folder.hpp"
#include "vantoro/receive/portal/restart.hpp"
#include "vantoro/tls/added_certificates.hpp"
#include "vantoro/tls/pem.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

namespace {
OrderedSave::Write file_writer(const Store& store, std::string_view name) {
    return [folder = store.folder, name](Result<std::string> text) {
        if (!folder) return;
        if (!text) return report_save_failure(name, text.error());
        if (auto r = replace_file(*folder, name, *text, true); !r)
            report_save_failure(name, r.error());
    };
}
}  // namespace

JobRef* SharedState::find_job(uint64_t id) {
    for (auto& job : jobs)
        if (job->id == id) return &job;
    return nullptr;
}

StateLock::StateLock(AppState& state)
    : state_(state), lock_(state.mutex_), shared_(&state.shared_) {}

StateLock::~StateLock() { unlock(); }

void StateLock::save_settings() {
    if (!state_.store.folder) return;
    settings_ticket_ = state_.settings_saves_.take(
        [settings = shared_->settings]() { return write_settings_json(settings); });
}

void StateLock::save_jobs() {
    if (!state_.store.folder) return;
    std::vector<std::shared_ptr<const Job>> jobs;
    jobs.reserve(shared_->jobs.size());
    for (const auto& job : shared_->jobs) jobs.push_back(job.share());
    jobs_ticket_ = state_.jobs_saves_.take(
        [jobs = std::move(jobs)]() { return write_jobs_json(jobs); });
}

void StateLock::unlock() {
    if (!lock_.owns_lock()) return;
    lock_.unlock();
    if (settings_ticket_) state_.settings_saves_.finish(*std::exchange(settings_ticket_, {}));
    if (jobs_ticket_) state_.jobs_saves_.finish(*std::exchange(jobs_ticket_, {}));
}

AppState::AppState(fs::path exe, fs::path download_dir, Store s, Publisher pub,
                   JobStarter starter)
    : exe_path(std::move(exe)),
      default_download_dir(std::move(download_dir)),
      store(std::move(s)),
      publisher(std::move(pub)),
      start_job(std::move(starter)),
      settings_saves_(file_writer(store, kSettingsFile)),
      jobs_saves_(file_writer(store, kJobsFile)) {}

void mark_interrupted(Job& job) {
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

fs::path effective_download_dir(const AppState& state, const Settings& settings) {
    return settings.download_dir ? *settings.download_dir : state.default_download_dir;
}

uint64_t unix_now_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

namespace {
// Reads one file of the folder; a file that is there but does not read is
// set aside so the next save cannot replace what the user may still need.
template <typename T, typename Read>
std::optional<T> load_file(const fs::path& folder, std::string_view name, Read read) {
    auto text = read_settings_file(folder, name);
    if (!text) return std::nullopt;
    auto value = read(*text);
    if (value) return std::move(*value);
    set_aside_unreadable(folder, name, unix_now_secs());
    return std::nullopt;
}
}  // namespace

std::shared_ptr<AppState> load_state(Store store, fs::path exe_path, fs::path download_dir,
                                     Publisher publisher, JobStarter starter) {
    std::vector<Job> jobs;
    Settings settings;
    std::vector<tls::Der> certificates;
    if (store.folder) {
        const fs::path& folder = *store.folder;
        if (auto loaded = load_file<std::vector<Job>>(folder, kJobsFile, read_jobs_json))
            jobs = std::move(*loaded);
        if (auto loaded = load_file<Settings>(folder, kSettingsFile, read_settings_json))
            settings = std::move(*loaded);
        if (auto loaded = load_file<std::vector<tls::Der>>(folder, kCertificatesFile,
                                                           tls::pem_certificates_strict))
            certificates = std::move(*loaded);
    }
    uint64_t next_id = 1;
    std::vector<JobRef> refs;
    refs.reserve(jobs.size());
    for (auto& job : jobs) {
        mark_interrupted(job);
        // A portal send's finish or scan died with the process; it cannot go on.
        if (job.receive)
            if (auto message = receive::settle_after_restart(*job.receive))
                job.message = std::move(*message);
        next_id = std::max(next_id, job.id + 1);
        refs.emplace_back(std::move(job));
    }
    auto views = describe_trusted_certificates(certificates);
    tls::set_added_certificates(std::move(certificates));

    auto state = std::make_shared<AppState>(std::move(exe_path), std::move(download_dir),
                                            std::move(store), std::move(publisher),
                                            std::move(starter));
    auto lock = state->lock();
    lock->jobs = std::move(refs);
    lock->settings = std::move(settings);
    lock->trusted = std::move(views);
    lock->next_id = next_id;
    return state;
}

std::vector<CertificateView> describe_trusted_certificates(const std::vector<tls::Der>& list) {
    std::vector<CertificateView> views;
    for (const auto& der : list)
        if (auto view = tls::certificate_summary(der)) views.push_back(std::move(*view));
    return views;
}

}  // namespace vantoro::desktop
