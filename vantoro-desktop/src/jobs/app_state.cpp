#include "vantoro/desktop/jobs/app_state.hpp"

#include <chrono>

#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/store/settings_folder.hpp"
#include "vantoro/receive/portal/restart.hpp"
#include "vantoro/tls/added_certificates.hpp"
#include "vantoro/tls/pem.hpp"
#include "vantoro/util/utf8.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

OrderedSave::Write AppState::file_writer(std::string_view name, std::string_view what) {
    // Set when a failure has been told and no save has worked since, so a
    // run of failures is told once.
    auto told = std::make_shared<bool>(false);
    return [this, name, what, told](Result<std::string> text) {
        if (!store.folder) return;
        Result<void> written = text ? replace_file(*store.folder, name, *text, true)
                                    : Result<void>(std::unexpected(text.error()));
        if (written) {
            *told = false;
            return;
        }
        report_save_failure(name, written.error());
        if (std::exchange(*told, true)) return;
        {
            std::lock_guard lock(mutex_);
            shared_.notice = "Vantoro Desktop could not save " + std::string(what) + " (" +
                             written.error().to_string() +
                             "). What changed now is lost when the program closes, unless a "
                             "later save works.";
        }
        // Saves run after the state lock is released: the page hears of it
        // now, not with some later change.
        publish(*this);
    };
}

JobRef* SharedState::find_job(uint64_t id) {
    for (auto& job : jobs)
        if (job->id == id) return &job;
    return nullptr;
}

StateLock::StateLock(AppState& state)
    : state_(state), lock_(state.mutex_), shared_(&state.shared_) {}

StateLock::~StateLock() {
    unlock();
}

void StateLock::save_settings() {
    if (!state_.store.folder || state_.kept.settings) return;
    settings_ticket_ = state_.settings_saves_.take(
        [settings = shared_->settings]() { return write_settings_json(settings); });
}

void StateLock::save_jobs() {
    if (!state_.store.folder || state_.kept.jobs) return;
    std::vector<std::shared_ptr<const Job>> jobs;
    jobs.reserve(shared_->jobs.size());
    for (const auto& job : shared_->jobs) jobs.push_back(job.share());
    jobs_ticket_ =
        state_.jobs_saves_.take([jobs = std::move(jobs)]() { return write_jobs_json(jobs); });
}

void StateLock::unlock() {
    if (!lock_.owns_lock()) return;
    lock_.unlock();
    if (settings_ticket_) state_.settings_saves_.finish(*std::exchange(settings_ticket_, {}));
    if (jobs_ticket_) state_.jobs_saves_.finish(*std::exchange(jobs_ticket_, {}));
}

AppState::AppState(fs::path exe, fs::path download_dir, Store s, Publisher pub, RunnerCalls calls,
                   KeptFiles kept_files)
    : exe_path(std::move(exe)),
      default_download_dir(std::move(download_dir)),
      store(std::move(s)),
      publisher(std::move(pub)),
      runner(std::move(calls)),
      kept(kept_files),
      settings_saves_(file_writer(kSettingsFile, "the settings")),
      jobs_saves_(file_writer(kJobsFile, "the list of transfers")) {}

fs::path effective_download_dir(const AppState& state, const Settings& settings) {
    return settings.download_dir ? *settings.download_dir : state.default_download_dir;
}

uint64_t unix_now_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

namespace {
// What start-up made of one file of the folder.
template <typename T>
struct Loaded {
    std::optional<T> value;
    // Why the file that is there could not be read nor set aside: it stays
    // as it is, and nothing is saved over it.
    std::optional<std::string> kept;
};

// Reads one file of the folder. A file whose content does not read is set
// aside, so the next save cannot replace what the user may still need; a
// file that cannot be read at all is left where it is.
template <typename T, typename Read>
Loaded<T> load_file(const fs::path& folder, std::string_view name, Read read) {
    auto text = read_saved_file(folder, name);
    if (!text) return {std::nullopt, text.error().to_string()};
    if (!*text) return {};
    auto value = read(**text);
    if (value) return {std::move(*value), std::nullopt};
    if (set_aside_unreadable(folder, name, unix_now_secs())) return {};
    return {std::nullopt, "its content is damaged and it could not be moved aside"};
}

std::string kept_sentence(const fs::path& folder, std::string_view name, std::string_view what,
                          const std::string& why, std::string_view instead) {
    return "Vantoro Desktop could not read " + std::string(what) + " in " +
           lossy_utf8((folder / name).native()) + " (" + why + ") and leaves it as it is; " +
           std::string(instead);
}
}  // namespace

std::shared_ptr<AppState> load_state(Store store, fs::path exe_path, fs::path download_dir,
                                     Publisher publisher, RunnerCalls runner) {
    std::vector<Job> jobs;
    Settings settings;
    std::vector<tls::Der> certificates;
    KeptFiles kept;
    std::vector<std::string> notices;
    if (store.folder) {
        const fs::path& folder = *store.folder;
        auto loaded_jobs = load_file<std::vector<Job>>(folder, kJobsFile, read_jobs_json);
        if (loaded_jobs.value) jobs = std::move(*loaded_jobs.value);
        if (loaded_jobs.kept) {
            kept.jobs = true;
            notices.push_back(kept_sentence(folder, kJobsFile, "the list of transfers",
                                            *loaded_jobs.kept,
                                            "the transfers of this run are not kept."));
        }
        auto loaded_settings = load_file<Settings>(folder, kSettingsFile, read_settings_json);
        if (loaded_settings.value) settings = std::move(*loaded_settings.value);
        if (loaded_settings.kept) {
            kept.settings = true;
            notices.push_back(
                kept_sentence(folder, kSettingsFile, "the settings", *loaded_settings.kept,
                              "the default settings are in use and changes to them are not kept."));
        }
        // A certificate file that cannot be read is never saved over either:
        // every change to it reads it first.
        if (auto loaded = load_file<std::vector<tls::Der>>(folder, kCertificatesFile,
                                                           tls::pem_certificates_strict);
            loaded.value)
            certificates = std::move(*loaded.value);
    }
    uint64_t next_id = 1;
    std::vector<JobRef> refs;
    refs.reserve(jobs.size());
    for (auto& job : jobs) {
        interrupted(job);
        // A portal send's finish or scan died with the process; it cannot go on.
        if (job.receive)
            if (auto message = receive::settle_after_restart(*job.receive))
                job.message = std::move(*message);
        next_id = std::max(next_id, job.id + 1);
        refs.emplace_back(std::move(job));
    }
    auto views = describe_trusted_certificates(certificates);
    tls::set_added_certificates(std::move(certificates));

    auto state =
        std::make_shared<AppState>(std::move(exe_path), std::move(download_dir), std::move(store),
                                   std::move(publisher), std::move(runner), kept);
    auto lock = state->lock();
    if (!notices.empty()) {
        std::string notice = notices.front();
        for (size_t i = 1; i < notices.size(); ++i) notice += " " + notices[i];
        lock->notice = std::move(notice);
    }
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
