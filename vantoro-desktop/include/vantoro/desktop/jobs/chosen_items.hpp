#pragma once
// The numbers the page and the runner show for what the user chose: the plan
// of a folder send and the sizes of an offer's items.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vantoro/desktop/records/job.hpp"
#include "vantoro/desktop/records/offer.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::desktop {

// At most this many planned files are kept on a job; `fileCount` counts all.
inline constexpr size_t kPlannedFilesKept = 500;

// Fills a folder send's size, file count, lead bytes and planned files from
// its chosen items, leaving out the files whose paths within the send are
// listed. Walks the items: call it on a copy outside the state lock and
// store the result under it (apply_plan). An error leaves the job unchanged.
struct JobPlan {
    uint64_t size = 0;
    uint64_t file_count = 0;
    uint64_t lead_bytes = 0;
    std::vector<PlannedFile> files;
};
Result<JobPlan> plan_send(const std::vector<std::filesystem::path>& items,
                          const std::vector<std::string>& leave_out);
void apply_plan(Job& job, JobPlan plan);
Result<void> plan_job_files(Job& job, const std::vector<std::string>& leave_out);

struct MeasuredItems {
    std::vector<OfferItem> items;
    uint64_t total = 0;
    uint64_t file_count = 0;
};

// One item per chosen path with the bytes and files it holds, or the walk's
// error as text. A path that is not valid UTF-8 is refused with "path
// contains invalid UTF-8 characters".
std::expected<MeasuredItems, std::string> measure_offer_items(
    const std::vector<std::filesystem::path>& paths);

}  // namespace vantoro::desktop
