/*
 * Sorts the names the server already has into files that are the same, to keep, to replace, or to
 * ask the user about. Server answers pass through asked_names_only first, so the code after it
 * sees each asked name at most once. wait_for_pending_clashes repeats the question while another
 * upload is still bringing one of the files, and sort_server_clashes then compares contents and
 * applies the answers already given. The progress helpers return whether the job's phase could be
 * set, which lets a wait end when the job is no longer active.
 */
#include "vantoro/desktop/run/clash_sorting.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "name_lists.hpp"
#include "vantoro/desktop/run/job_helpers.hpp"
#include "vantoro/desktop/run/one_file_check.hpp"
#include "vantoro/desktop/store/checksums.hpp"
#include "vantoro/receive/path_match.hpp"
#include "vantoro/receive/quiet_wait.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> local_path(const std::vector<fs::path>& items, const std::string& name) {
    return receive::path_matches_list(items, name);
}

}  // namespace

// Each file clash with a local path lands in exactly one of same, keep, replace or records; a name
// that matches nothing in items is left out. Of the folders only the first is remembered, as one
// is enough for the caller to fail the job.
SortedClashes sort_server_clashes(const std::vector<fs::path>& items,
                                  const std::vector<receive::Clash>& clashes,
                                  const std::vector<std::string>& keep,
                                  const std::vector<std::string>& replace,
                                  const ChecksumOf& checksum) {
    SortedClashes out;
    for (const auto& clash : clashes) {
        if (clash.folder) {
            if (!out.folder) out.folder = clash.path;
            continue;
        }
        auto local = local_path(items, clash.path);
        if (!local) continue;
        struct stat st{};
        const uint64_t size =
            ::stat(local->c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        // Reading a whole file is slow, so the checksum is worked out only when the sizes agree
        // and the server sent one. With 500 bytes here and 700 there, the file is not read at all.
        if (clash.bytes == size && clash.checksum && checksum) {
            auto mine = checksum(*local);
            // Tested before the user's answers: identical contents count as the same even for a
            // name listed under keep or replace.
            if (mine && *mine == *clash.checksum) {
                out.same.push_back(clash.path);
                continue;
            }
        }
        // Keep is looked at before replace, and that order matters: in Replace mode the folder
        // check adds every clash to the replace list, and a name the user chose to keep must still
        // be kept.
        if (listed(keep, clash.path))
            out.keep.push_back(clash.path);
        else if (listed(replace, clash.path))
            out.replace.push_back(clash.path);
        else
            out.records.push_back(make_file_clash(items, clash.path, &clash));
    }
    return out;
}

// Drops names that were not asked about and repeats of one name, keeping the first entry in the
// server's order. Callers subtract the number of clashes from the number of files, which would go
// below zero without this.
receive::Found asked_names_only(receive::Found found,
                                const std::vector<receive::PlannedFile>& asked) {
    std::set<std::string_view> names;
    for (const auto& f : asked) names.insert(f.path);
    // Owns its strings, unlike names above, because the clash they come from is moved away right
    // after.
    std::set<std::string> seen;
    std::vector<receive::Clash> kept;
    for (auto& clash : found.clashes) {
        if (!names.contains(clash.path) || !seen.insert(clash.path).second) continue;
        kept.push_back(std::move(clash));
    }
    found.clashes = std::move(kept);
    return found;
}

Result<receive::Found> ask_server_clashes(const receive::HttpsClient& client,
                                          const engine::Ticket& ticket,
                                          const std::vector<receive::PlannedFile>& files,
                                          bool checksums) {
    return asked_names_only(VT_TRY(receive::check_clashes(client, ticket, files, checksums)),
                            files);
}

Result<receive::Found> wait_for_server_clashes(const receive::HttpsClient& client,
                                               const engine::Ticket& ticket,
                                               const std::vector<receive::PlannedFile>& files,
                                               const receive::CheckingCallback& progress,
                                               const receive::Pacer& pacer) {
    return asked_names_only(
        VT_TRY(receive::wait_for_clashes(client, ticket, files, progress, pacer)), files);
}

// Returns nothing only when progress says to stop. If asking again fails, the last answer is
// returned, and it may still hold a file that is arriving.
std::optional<receive::Found> wait_for_pending_clashes(
    const receive::HttpsClient& client, const engine::Ticket& ticket,
    const std::vector<receive::PlannedFile>& files, receive::Found answer,
    const ArrivingProgress& progress, const receive::Pacer& pacer) {
    for (;;) {
        auto arriving =
            std::find_if(answer.clashes.begin(), answer.clashes.end(),
                         [](const receive::Clash& c) { return c.arriving.has_value(); });
        if (arriving == answer.clashes.end()) return answer;
        std::optional<uint64_t> percent;
        const auto& a = *arriving->arriving;
        // An unknown or zero total gives no percentage, which also avoids dividing by zero.
        if (a.total && *a.total != 0) percent = progress_percent(a.done, *a.total);
        if (!progress(percent)) return std::nullopt;
        pacer.sleep(receive::kCheckingPause, nullptr);
        auto again = ask_server_clashes(client, ticket, files, false);
        if (!again) return answer;
        answer = std::move(*again);
    }
}

// Afterwards each name is in keep and not_allowed, once each, and in neither replace nor later.
// Used for replacements the server refused: the server's file stays, and the job does not try
// again.
void drop_decided_names(Job& job, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        std::erase(job.replace, name);
        std::erase(job.later, name);
        if (!listed(job.keep, name)) job.keep.push_back(name);
        if (!listed(job.not_allowed, name)) job.not_allowed.push_back(name);
    }
}

// Fields that cannot be learned stay as FileClash starts them: the local ones when the file cannot
// be read, the remote ones when clash is null because the server was not compared.
FileClash make_file_clash(const std::vector<fs::path>& items, const std::string& name,
                          const receive::Clash* clash) {
    FileClash out;
    out.path = name;
    if (auto local = local_path(items, name)) {
        struct stat st{};
        if (::stat(local->c_str(), &st) == 0) {
            out.local_bytes = static_cast<uint64_t>(st.st_size);
            // A time before 1970 is negative and would turn into a huge number as unsigned, so it
            // is left out.
            if (st.st_mtim.tv_sec >= 0)
                out.local_modified = static_cast<uint64_t>(st.st_mtim.tv_sec);
        }
    }
    if (clash) {
        out.remote_bytes = clash->bytes;
        out.remote_modified = clash->modified_at;
        out.checksum_unavailable = clash->checksum_unavailable;
    }
    return out;
}

// Callers use this only when at least one file went its own way; a count of 0 would read "The 0
// files".
std::string replaced_files_note(size_t count) {
    if (count == 1)
        return "The file it replaces went as its own transfer, so only what changed was sent.";
    return "The " + std::to_string(count) +
           " files it replaces went as their own transfers, so only what changed was sent.";
}

// With 40 the text ends in ": 40%"; without a percentage only the first words are shown.
bool waiting_progress_text(AppState& state, uint64_t job, std::optional<uint64_t> percent) {
    std::string text = "Waiting for the same file from another upload";
    if (percent) text += ": " + std::to_string(*percent) + "%";
    return set_phase_if_active(state, job, std::move(text));
}

bool server_copies_progress_text(AppState& state, uint64_t job, uint64_t done, uint64_t total) {
    return set_phase_if_active(state, job,
                               reading_to_compare_text("the server's copies", done, total));
}

bool your_copy_progress_text(AppState& state, uint64_t job, const std::string& name, uint64_t done,
                             uint64_t total) {
    return set_phase_if_active(state, job,
                               reading_to_compare_text("your copy of " + name, done, total));
}

// Outside Compare mode no file is read. The missing checksum then never equals the server's, so
// the clash is settled by the user's answers or becomes a question.
std::optional<std::string> compare_local_checksum(IfExists if_exists, AppState& state, uint64_t job,
                                                  const fs::path& path) {
    if (if_exists != IfExists::Compare) return std::nullopt;
    const std::string name = path.filename().string();
    return local_file_checksum(state.store, path, [&](uint64_t done, uint64_t total) {
        return your_copy_progress_text(state, job, name, done, total);
    });
}

}  // namespace vantoro::desktop
