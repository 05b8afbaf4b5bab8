/*
 * Checks the texts that tell a sender which limits a choice of files breaks, and the JSON list of
 * those files. A SendInfo carries the limits and each PlannedFile a path and a byte count;
 * limits_text compares the two and returns one sentence per broken limit, with sizes worded by
 * size_text. An empty result means the files pass. Sentences are compared whole, so a change of
 * wording or order fails here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantoro/receive/planned_files.hpp"
#include "vantoro/receive/portal/limits.hpp"
#include "vantoro/util/json_writer.hpp"

namespace vantoro::receive {
namespace {

using engine::PlannedFile;

TEST(PortalLimits, SizeText) {
    // Units step by 1000, and the unit is picked before rounding: 999'600 is still in KB and
    // rounds to "1000 KB". Below ten, one decimal is kept and a zero decimal dropped, so 1'049'999
    // gives "1 MB" and 9960 rounds up to "10 KB". PB is the last unit, so the largest uint64_t
    // stays in it as 18447.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 bytes"},
        {1, "1 bytes"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1500, "1.5 KB"},
        {9960, "10 KB"},
        {999'600, "1000 KB"},
        {1'040'000, "1 MB"},
        {1'049'999, "1 MB"},
        {1'060'000, "1.1 MB"},
        {12'345'678, "12 MB"},
        {2'500'000'000, "2.5 GB"},
        {999'999'999'999'999, "1000 TB"},
        {1'000'000'000'000'000, "1 PB"},
        {18'446'744'073'709'551'615ull, "18447 PB"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(size_text(n), want) << n;
}

TEST(PortalLimits, TypesTable) {
    struct Case {
        std::vector<std::string> allowed;
        std::vector<std::string> paths;
        std::string want;  // empty: the files pass
    };
    // Only the last extension counts, so "archive.tar.gz" is ".gz" and a ".tar.gz" entry does not
    // match it. The file's extension is lower-cased but the entry is not, hence ".PDF" refuses
    // "a.pdf". A leading dot starts no extension, so ".bashrc" matches the entry "". An empty list
    // takes everything.
    const Case cases[] = {
        {{".pdf"}, {"docs/a.PDF", "b.pdf"}, ""},
        {{".pdf"}, {"c.txt"}, R"(This link takes only .pdf files. Remove "c.txt".)"},
        {{".pdf"},
         {"dir/c.txt", "d.pdf", "e.doc"},
         R"(This link takes only .pdf files. Remove "c.txt" and 1 other file.)"},
        {{".pdf", ".png", ".jpg"},
         {"x.doc", "y.doc", "z.doc"},
         R"(This link takes only .pdf, .png and .jpg files. Remove "x.doc" and 2 other files.)"},
        {{".pdf", ".png"},
         {"a/.bashrc"},
         R"(This link takes only .pdf and .png files. Remove ".bashrc".)"},
        {{".PDF"}, {"a.pdf"}, R"(This link takes only .PDF files. Remove "a.pdf".)"},
        {{""}, {"README", ".bashrc"}, ""},
        {{"."}, {"draft."}, ""},
        {{".gz"}, {"archive.tar.GZ"}, ""},
        {{".tar.gz"},
         {"archive.tar.gz"},
         R"(This link takes only .tar.gz files. Remove "archive.tar.gz".)"},
        {{}, {"anything.exe"}, ""},
    };
    for (const auto& c : cases) {
        SendInfo send;
        send.allowed_types = c.allowed;
        std::vector<PlannedFile> files;
        for (const auto& p : c.paths) files.push_back({p, 1});
        const auto got = limits_text(send, files);
        if (c.want.empty()) {
            EXPECT_TRUE(got.empty()) << c.paths.front();
        } else {
            // Stops the test here on an empty result, since got[0] below needs an element.
            ASSERT_EQ(got.size(), 1u) << c.paths.front();
            EXPECT_EQ(got[0], c.want);
        }
    }
}

TEST(PortalLimits, CountSizeAndRoomInOrder) {
    SendInfo send;
    send.max_files = 1;
    const std::vector<PlannedFile> two = {{"a", 600}, {"b", 900}};
    EXPECT_EQ(
        limits_text(send, two),
        std::vector<std::string>{"This link takes up to 1 file at a time, and 2 are chosen."});
    // Zero is a real limit that refuses a single file; only an unset value means no limit.
    send.max_files = 0;
    EXPECT_EQ(
        limits_text(send, std::vector<PlannedFile>{{"a", 1}}),
        std::vector<std::string>{"This link takes up to 0 files at a time, and 1 are chosen."});

    // Limits equal to the count and the total pass.
    send.max_files = 2;
    send.max_bytes_per_submission = 1500;
    send.room_left = 1500;
    EXPECT_TRUE(limits_text(send, two).empty());

    // Every broken limit, in the order types, count, size, room.
    send.allowed_types = {".pdf"};
    send.max_files = 1;
    // The two files total 600 + 900 = 1500 bytes, over both 1000 and 999.
    send.max_bytes_per_submission = 1000;
    send.room_left = 999;
    EXPECT_EQ(limits_text(send, two),
              (std::vector<std::string>{
                  R"(This link takes only .pdf files. Remove "a" and 1 other file.)",
                  "This link takes up to 1 file at a time, and 2 are chosen.",
                  "This link takes up to 1 KB at a time, and what is chosen comes to 1.5 KB.",
                  "This link has room for 999 bytes more, and what is chosen comes to 1.5 KB."}));

    // No files: nothing is checked.
    EXPECT_TRUE(limits_text(send, std::vector<PlannedFile>{}).empty());

    // A total past 2^64 - 1 does not wrap round to a small one.
    SendInfo roomy;
    roomy.max_bytes_per_submission = 1000;
    // In 64 bits this sum would wrap to 1, which is under the limit of 1000.
    const std::vector<PlannedFile> huge = {{"a", UINT64_MAX}, {"b", 2}};
    EXPECT_EQ(limits_text(roomy, huge).size(), 1u);
}

TEST(PortalLimits, RequestFilesListPathThenBytes) {
    EXPECT_EQ(json::to_text(planned_files_to_json(std::vector<PlannedFile>{})), "[]");
    const std::vector<PlannedFile> files = {{"dir/a \"b\".pdf", 12},
                                            {"c", 18446744073709551615ull}};
    EXPECT_EQ(
        json::to_text(planned_files_to_json(files)),
        R"([{"path":"dir/a \"b\".pdf","bytes":12},{"path":"c","bytes":18446744073709551615}])");
}

}  // namespace
}  // namespace vantoro::receive
