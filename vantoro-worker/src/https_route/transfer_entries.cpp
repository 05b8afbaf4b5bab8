#include "vantoro/worker/https_route/transfer_entries.hpp"

#include <sys/stat.h>

#include <set>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/path_match.hpp"
#include "vantoro/util/escaped_controls.hpp"
#include "vantoro/worker/contract/safe_file_name.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> chosen_items(const WorkerJob& job) {
    return {job.items.begin(), job.items.end()};
}

bool exists_here(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

// A source that cannot be read counts nothing here; the upload names it.
uint64_t current_size(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

std::string transfer_display_name(const engine::Ticket& ticket) {
    auto name = engine::last_normal_component(fs::path(ticket.n));
    return name ? engine::lossy_text(*name) : "transfer";
}

fs::path single_download_target(const engine::Ticket& ticket, const WorkerJob& job) {
    // The shown name is whatever the server chose ("..", control
    // characters): the file on disk gets one that stays in the folder, the
    // same on every route, so a run carried on by another route, a reuse
    // plan and the card all name one file.
    return fs::path(job.local) / single_file_name(ticket.n);
}

Result<receive::DownloadEntry> build_download_entry(const fs::path& destination,
                                                    const WorkerJob& job, const fs::path& held,
                                                    const receive::Listed& listed) {
    // The same rule as a received folder's index paths: plain names only.
    auto relative = engine::check_index_path(listed.path);
    if (!relative) {
        // Control characters are written out: a listed name must not start
        // a line of its own where the error is printed or read back.
        return fail(Error("not a name inside the folder")
                        .context("the server listed a file as " + escaped_controls(listed.path)));
    }
    fs::path target = destination / *relative;
    if (job.hold && exists_here(target)) target = held / *relative;
    // Nothing below the destination is reached through a link.
    return receive::DownloadEntry{listed.modified, listed.path, target, listed.bytes, destination};
}

Result<receive::UploadEntry> build_upload_entry(const WorkerJob& job, const std::string& name) {
    auto items = chosen_items(job);
    auto found = receive::path_matches_list(items, name);
    if (!found) return fail("cannot find " + name + " among what was chosen");
    return receive::UploadEntry{name, *found};
}

Result<TransferEntries> prepare_transfer_entries(const receive::HttpsClient& client,
                                                 const engine::Ticket& ticket,
                                                 const WorkerJob& job) {
    TransferEntries out;
    out.display_name = transfer_display_name(ticket);
    if (ticket.d == "download") {
        auto listed = VT_TRY(receive::fetch_listing(client, ticket.s));
        std::vector<receive::DownloadEntry> entries;
        if (ticket.v >= 2) {
            const fs::path destination = fs::path(job.local) / safe_file_name(ticket.n);
            const fs::path held = destination / ".vantoro-held";
            for (const auto& l : listed) {
                // The names this side keeps its own files under at the top of
                // a folder stay out, as they do over the other routes.
                const std::string_view top = std::string_view(l.path).substr(0, l.path.find('/'));
                if (engine::is_tree_side_name(top)) continue;
                entries.push_back(VT_TRY(build_download_entry(destination, job, held, l)));
            }
        } else {
            if (listed.empty()) return fail("the server listed no file for this link");
            entries.push_back(
                {listed[0].modified, "", single_download_target(ticket, job), listed[0].bytes});
        }
        // The listing reader refuses sizes whose sum does not fit.
        for (const auto& e : entries) out.total += e.size;
        out.entries = std::move(entries);
        return out;
    }

    std::vector<receive::UploadEntry> entries;
    if (ticket.v >= 2) {
        const std::set<std::string> skip(job.skip.begin(), job.skip.end());
        auto list = VT_TRY(engine::prepare_send_list(chosen_items(job), skip));
        for (const auto& f : list.files) entries.push_back(VT_TRY(build_upload_entry(job, f.path)));
    } else {
        // A one-file upload names no path: the server files it under the
        // name its ticket holds, or under one of its own when that is empty,
        // as the wire route's offer (named by the ticket) leaves it to do.
        entries.push_back({"", fs::path(job.local)});
    }
    for (const auto& e : entries) out.total += current_size(e.source);
    out.entries = std::move(entries);
    return out;
}

}  // namespace vantoro::desktop
