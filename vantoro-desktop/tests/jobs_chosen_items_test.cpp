/*
 * Checks how chosen paths become a job's file plan or a measured offer. The folders built here
 * hold files of three bytes each, so sizes can be worked out from the file count. The planning
 * tests compare the file list, the count and the ticket's size; the measuring test compares each
 * item and the totals.
 */
#include <gtest/gtest.h>

#include "jobs_fixture.hpp"
#include "vantoro/desktop/jobs/chosen_items.hpp"

namespace vantoro::desktop {
namespace {

namespace fs = std::filesystem;

// Puts files with even numbers in the root and odd ones in "sub", so a plan has to walk into
// subfolders. The parent of the returned folder is a fresh scratch folder, free for other items.
fs::path folder_of(size_t files) {
    auto root = testing::scratch_folder() / "photos";
    fs::create_directories(root / "sub");
    for (size_t i = 0; i < files; ++i)
        testing::put_file(root / (i % 2 ? "sub" : ".") / ("f" + std::to_string(1000 + i)), "abc");
    return root;
}

TEST(ChosenItems, PlanKeepsTheFirst500Files) {
    for (size_t count : {size_t{499}, size_t{500}, size_t{501}}) {
        Job job;
        job.items = {folder_of(count)};
        ASSERT_TRUE(plan_job_files(job, {})) << count;
        EXPECT_EQ(job.file_count, count);
        EXPECT_EQ(job.files.size(), std::min<size_t>(count, 500));
        uint64_t sum = 0;
        for (const auto& f : job.files) sum += f.size;
        // Only the list stops at 500; the count and the size go on. With 501 files the listed
        // sizes add up to 1500, but the ticket must announce lead_bytes + 1503, so this sum holds
        // only up to 500.
        if (count <= 500) {
            EXPECT_EQ(job.ticket.size, job.lead_bytes + sum) << count;
        }
        EXPECT_EQ(job.ticket.size, job.lead_bytes + 3 * count) << count;
        EXPECT_TRUE(job.files.front().path.starts_with("photos/"));
    }
}

TEST(ChosenItems, ReplanningLeavesNamesOutAndErrorsChangeNothing) {
    Job job;
    job.items = {folder_of(4)};
    ASSERT_TRUE(plan_job_files(job, {}));
    Job before = job;
    // The second argument leaves files out by their planned path: 4 less 2 gives 2. Planning
    // starts from job.items each time, so an empty list later brings all 4 back.
    ASSERT_TRUE(plan_job_files(job, {job.files[0].path, job.files[1].path}));
    EXPECT_EQ(job.file_count, 2u);
    EXPECT_LT(job.ticket.size, before.ticket.size);
    ASSERT_TRUE(plan_job_files(job, {}));
    EXPECT_EQ(job.file_count, 4u);

    Job missing = before;
    missing.items = {"/nonexistent/vantoro/chosen"};
    EXPECT_FALSE(plan_job_files(missing, {}));
    EXPECT_EQ(missing.file_count, before.file_count);
    EXPECT_EQ(missing.files, before.files);
    Job none;
    EXPECT_EQ(plan_job_files(none, {}).error().to_string(), "no paths to send");
}

TEST(ChosenItems, MeasuredItemsAddUp) {
    auto folder = folder_of(3);
    auto file = folder.parent_path() / "notes.txt";
    testing::put_file(file, "hello");
    auto empty = folder.parent_path() / "empty";
    fs::create_directory(empty);
    auto m = measure_offer_items({folder, file, empty});
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->items.size(), 3u);
    // Three files of 3 bytes make 9. With 5 bytes for the note and nothing for the empty folder,
    // the totals are 14 bytes and 3 + 1 + 0 = 4 files.
    EXPECT_EQ(m->items[0], (OfferItem{folder, "photos", true, 9, 3}));
    EXPECT_EQ(m->items[1], (OfferItem{file, "notes.txt", false, 5, 1}));
    EXPECT_EQ(m->items[2], (OfferItem{empty, "empty", true, 0, 0}));
    EXPECT_EQ(m->total, 14u);
    EXPECT_EQ(m->file_count, 4u);

    auto nothing = measure_offer_items({});
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->items.empty());
    // No file of this name was created, yet the error is about its encoding, not its absence.
    EXPECT_EQ(measure_offer_items({folder.parent_path() / "bad\xFF"}).error(),
              "path contains invalid UTF-8 characters");
    EXPECT_FALSE(measure_offer_items({"/nonexistent/vantoro/chosen"}));
}

}  // namespace
}  // namespace vantoro::desktop
