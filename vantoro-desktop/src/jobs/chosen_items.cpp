/*
 * Turns the paths a user picked into figures for a send: a plan that is copied onto a job, or a
 * measurement with a size for each picked item. Both rely on the engine to walk the paths and list
 * the files, and pass its errors on.
 */
#include "vantoro/desktop/jobs/chosen_items.hpp"

#include <sys/stat.h>
#include <set>

#include "vantoro/engine/engine.hpp"
#include "vantoro/util/utf8.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

Result<JobPlan> plan_send(const std::vector<fs::path>& items,
                          const std::vector<std::string>& leave_out) {
    std::set<std::string> skip(leave_out.begin(), leave_out.end());
    auto summary = VT_TRY(engine::prepare_send_list(items, skip));
    JobPlan plan;
    plan.size = summary.packed;
    plan.file_count = summary.files.size();
    uint64_t content = 0;
    for (const auto& f : summary.files) content += f.size;
    // What the packed size holds beyond file content: files of 300 and 200 bytes packed into 510
    // give 10.
    plan.lead_bytes = summary.packed - content;
    // Only the list is cut to kPlannedFilesKept; size, file_count and lead_bytes above still cover
    // every file.
    size_t kept = std::min(summary.files.size(), kPlannedFilesKept);
    plan.files.assign(
        std::make_move_iterator(summary.files.begin()),
        std::make_move_iterator(summary.files.begin() + static_cast<std::ptrdiff_t>(kept)));
    return plan;
}

void apply_plan(Job& job, JobPlan plan) {
    job.ticket.size = plan.size;
    job.file_count = plan.file_count;
    job.lead_bytes = plan.lead_bytes;
    job.files = std::move(plan.files);
}

Result<void> plan_job_files(Job& job, const std::vector<std::string>& leave_out) {
    apply_plan(job, VT_TRY(plan_send(job.items, leave_out)));
    return {};
}

// No paths is a valid, empty result, not an error.
std::expected<MeasuredItems, std::string> measure_offer_items(const std::vector<fs::path>& paths) {
    MeasuredItems out;
    if (paths.empty()) return out;
    for (const auto& p : paths)
        if (!valid_utf8(p.native())) return std::unexpected(std::string(kInvalidPathText));
    auto summary = engine::check_send_list(paths);
    if (!summary) return std::unexpected(summary.error().to_string());
    for (const auto& p : paths) {
        OfferItem item;
        item.path = p;
        item.name = lossy_utf8(p.filename().native());
        struct stat st{};
        // stat follows links, so a link to a folder counts as a folder; a failed stat leaves this
        // false.
        item.folder = ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        out.items.push_back(std::move(item));
    }
    for (const auto& f : summary->files) {
        std::string_view top(f.path);
        // "photos/a/b.jpg" belongs to the item "photos"; without a slash, find returns npos and
        // the whole name stays.
        top = top.substr(0, top.find('/'));
        for (auto& item : out.items)
            if (item.name == top) {
                item.size += f.size;
                item.files += 1;
                break;
            }
    }
    for (const auto& item : out.items) out.total += item.size;
    out.file_count = summary->files.size();
    return out;
}

}  // namespace vantoro::desktop
