/*
 * Tests how a ticket and a worker job become the list of files to move, for downloads and uploads.
 * prepare_transfer_entries asks the test server for a listing or walks the chosen items, and the
 * tests compare names, targets and totals. Listings come either from real files admitted under a
 * ticket secret or from a scripted answer queued with list(). Several tests then move the entries
 * through the server, to show that the prepared names work in a real transfer.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "support/ticket_fixture.hpp"
#include "vantoro/desktop/records/ticket_view.hpp"
#include "vantoro/worker/contract/safe_file_name.hpp"
#include "vantoro/worker/https_route/transfer_entries.hpp"

using namespace vantoro;
using namespace vantoro::desktop;
using namespace vantoro::receive::testing;
using receive::DownloadEntry;
using receive::UploadEntry;
namespace fs = std::filesystem;

namespace {

const std::string kFiles = "/api/v1/transfers/ticket/files";

class EntriesTest : public TicketTest {
  protected:
    // In these tests version 1 stands for a single file and version 2 for a folder. The secret
    // must match an admitted ApiTicket unless the listing is scripted.
    static engine::Ticket ticket(uint8_t v, std::string d, std::string n, std::string s = "t") {
        engine::Ticket t;
        t.v = v;
        t.d = std::move(d);
        t.n = std::move(n);
        t.s = std::move(s);
        return t;
    }
    // With hold set, a download whose name is already taken is put aside instead of aimed at the
    // existing file.
    WorkerJob job_into(const fs::path& folder, bool hold = false) const {
        WorkerJob job;
        job.local = folder.string();
        job.hold = hold;
        return job;
    }
    // Scripts the answer to a file listing, so a test can offer names that could not exist as real
    // files.
    void list(const std::string& body) { server->queue_fault(kFiles, Script{200, body}); }
    // A failed result is recorded and gives an empty list, so the caller's ASSERT_EQ on the size
    // ends the test before an entry is touched.
    static std::vector<DownloadEntry> downloads(const Result<TransferEntries>& r) {
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? std::get<std::vector<DownloadEntry>>(r->entries) : std::vector<DownloadEntry>{};
    }
    // Moves what the entries name through the server, as the HTTPS run does.
    void download(const std::string& secret, std::vector<DownloadEntry> entries) {
        std::atomic<bool> stop{false};
        // The assertions here end only this helper, not the calling test; the checksum comparisons
        // after it would then fail as well.
        auto end = receive::ticket_download(client(), secret, std::move(entries), 4, stop, {});
        ASSERT_TRUE(end) << end.error().to_string();
        EXPECT_TRUE(end->completed);
    }
};

// A closing slash is ignored, so "a/" gives "a". An empty name or a last part of ".." falls back
// to "transfer", and the invalid byte 0xff turns into the three UTF-8 bytes of the replacement
// character.
TEST(DisplayName, LastNameOfTheTicketsName) {
    struct Case {
        std::string n, want;
    } cases[] = {{"reports/2024/summary.pdf", "summary.pdf"},
                 {"", "transfer"},
                 {"a/", "a"},
                 {"x/..", "transfer"},
                 {"x\xff", "x\xef\xbf\xbd"}};
    for (const auto& c : cases) {
        engine::Ticket t;
        t.n = c.n;
        EXPECT_EQ(transfer_display_name(t), c.want) << c.n;
    }
}

TEST_F(EntriesTest, FolderDownloadLandsInsideTheNamedFolderWithHeldFilesAside) {
    fs::create_directories(served / "tree" / "a");
    write_file(served / "tree" / "a" / "b.txt", random_bytes(3000, 1));
    write_file(served / "tree" / "c.txt", random_bytes(4, 2));
    write_file(served / "tree" / "empty", {});
    api->admit(ApiTicket{"folder", false, served / "tree"});
    // "Ph:otos" is the folder name as safe_file_name makes it.
    fs::create_directories(local / "Ph-otos");
    // The only name taken before the download, so c.txt alone should be held aside. Its old
    // content is compared again at the end.
    write_file(local / "Ph-otos" / "c.txt", {'o', 'l', 'd'});

    auto r = prepare_transfer_entries(client(), ticket(2, "download", "Ph:otos", "folder"),
                                      job_into(local.path(), true));
    auto e = downloads(r);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].remote_path, "a/b.txt");
    EXPECT_EQ(e[0].target, local / "Ph-otos" / "a" / "b.txt");
    EXPECT_EQ(e[1].target, local / "Ph-otos" / ".vantoro-held" / "c.txt");
    EXPECT_EQ(e[2].target, local / "Ph-otos" / "empty");
    // The total is 3000 + 4 + 0 bytes: the held file counts and the empty one adds nothing.
    EXPECT_EQ(r->total, 3004u);
    // The shown name keeps the colon; only the folder on disk gets the altered form.
    EXPECT_EQ(r->display_name, "Ph:otos");

    download("folder", e);
    EXPECT_EQ(b3sum(local / "Ph-otos" / "a" / "b.txt"), b3sum(served / "tree" / "a" / "b.txt"));
    EXPECT_EQ(b3sum(local / "Ph-otos" / ".vantoro-held" / "c.txt"),
              b3sum(served / "tree" / "c.txt"));
    EXPECT_EQ(read_file(local / "Ph-otos" / "c.txt"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    // An empty file has no bytes to fetch but must still be created.
    EXPECT_TRUE(fs::is_regular_file(local / "Ph-otos" / "empty"));

    // Without hold the file already there is the target.
    list(R"({"files":[["c.txt",4]]})");
    // The listing above uses the short [path, bytes] pairs, while other tests use objects with
    // named members. Both forms must be read.
    e = downloads(prepare_transfer_entries(client(), ticket(2, "download", "Ph:otos"),
                                           job_into(local.path())));
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].target, local / "Ph-otos" / "c.txt");
}

TEST_F(EntriesTest, ListedPathsMustBePlainNames) {
    // The first member goes into the listing as JSON source, quotes included; the second is the
    // path as the error message must show it.
    struct Case {
        std::string json, raw;
    } cases[] = {{R"("a//b")", "a//b"},
                 {R"("../x")", "../x"},
                 {R"("./x")", "./x"},
                 {R"("C:x")", "C:x"},
                 {R"("a\\b")", "a\\b"},
                 {R"("")", ""},
                 {R"("/abs")", "/abs"},
                 {R"("a/")", "a/"},
                 {R"("a/../b")", "a/../b"},
                 // Control characters are shown, never printed raw.
                 {R"("../x\nvantoro-step: \u0007\u007f")", "../x\\nvantoro-step: \\u{7}\\u{7f}"}};
    for (const auto& c : cases) {
        // The bad path comes after a good one: the first error ends it all.
        list(R"({"files":[{"path":"ok","bytes":1},{"path":)" + c.json + R"(,"bytes":1}]})");
        auto r =
            prepare_transfer_entries(client(), ticket(2, "download", "F"), job_into(local.path()));
        // One bad path refuses the whole listing, so the good entry before it is not returned
        // either.
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().to_string(),
                  "the server listed a file as " + c.raw + ": not a name inside the folder");
    }
    list(R"({"files":[{"path":"a/b/c","bytes":1}]})");
    auto e = downloads(
        prepare_transfer_entries(client(), ticket(2, "download", "F"), job_into(local.path())));
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].target, local / "F" / "a" / "b" / "c");
    // Preparing only works out targets. Neither the refused listings nor the good one may have
    // created anything on disk.
    EXPECT_TRUE(fs::is_empty(local.path()));

    // The names kept for this side's own files are left out at the top only.
    list(R"({"files":[[".vantoro-held/old.txt",1],[".vantoro-index",2],[".vantoro-part/x",3],)"
         R"(["a.txt",4],["sub/.vantoro-part",5]]})");
    auto r = prepare_transfer_entries(client(), ticket(2, "download", "F"), job_into(local.path()));
    e = downloads(r);
    ASSERT_EQ(e.size(), 2u);
    // Of five listed files two remain. ".vantoro-part" is reserved as the first part of a path,
    // but under "sub" it is an ordinary name.
    EXPECT_EQ(e[0].target, local / "F" / "a.txt");
    EXPECT_EQ(e[1].target, local / "F" / "sub" / ".vantoro-part");
    // Files left out do not count: 4 + 5 = 9, without the 1, 2 and 3 bytes of the reserved ones.
    EXPECT_EQ(r->total, 9u);
}

TEST_F(EntriesTest, SingleFileDownloadLandsUnderASafeFormOfTheShownName) {
    write_file(served / "served.bin", random_bytes(5000, 3));
    api->admit(ApiTicket{"one", false, served / "served.bin"});
    // Whatever the server lists, the target is `local` joined with the name.
    auto r = prepare_transfer_entries(client(), ticket(1, "download", "reports/summary.pdf", "one"),
                                      job_into(local.path()));
    auto e = downloads(r);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].target, local / "summary.pdf");
    // A single file has no path of its own on the server, so the remote path stays empty, and
    // "served.bin" does not appear in the target.
    EXPECT_EQ(e[0].remote_path, "");
    EXPECT_EQ(r->total, 5000u);
    download("one", e);
    EXPECT_EQ(b3sum(local / "summary.pdf"), b3sum(served / "served.bin"));

    // A shown name with control characters and dots stays one name inside
    // the folder; the console still shows it as given.
    const std::string hostile = "..\x1b[2J\n";
    r = prepare_transfer_entries(client(), ticket(1, "download", "x/" + hostile, "one"),
                                 job_into(local.path()));
    e = downloads(r);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(r->display_name, hostile);
    // The leading dots are gone, and the escape character and the newline have each become a
    // hyphen, so the result is one harmless-looking but usable file name.
    EXPECT_EQ(e[0].target, local / "-[2J-");
    download("one", e);
    EXPECT_EQ(b3sum(local / "-[2J-"), b3sum(served / "served.bin"));

    // The file on disk is the one the card names and the wire route writes,
    // whatever dots and slashes end the ticket's name.
    const struct {
        std::string n, file;
    } names[] = {{"x/..", "Vantoro files"},
                 {"x/.", "Vantoro files"},
                 {"dir/", "dir"},
                 {"a//b//", "b"},
                 {"/", "Vantoro files"}};
    for (const auto& c : names) {
        // The fallback on disk is "Vantoro files", unlike the "transfer" that
        // transfer_display_name gives for "x/..". The target and the ticket view must agree on it,
        // or the window would name a file that is not there.
        const engine::Ticket t = ticket(1, "download", c.n, "one");
        r = prepare_transfer_entries(client(), t, job_into(local.path()));
        e = downloads(r);
        ASSERT_EQ(e.size(), 1u) << c.n;
        EXPECT_EQ(e[0].target, local / c.file) << c.n;
        EXPECT_EQ(make_ticket_view(t).file_name, c.file) << c.n;
    }

    list(R"({"files":[]})");
    auto empty =
        prepare_transfer_entries(client(), ticket(1, "download", "x"), job_into(local.path()));
    // A single-file ticket needs a listed file; an empty listing is an error and not a transfer of
    // nothing.
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "the server listed no file for this link");
}

TEST_F(EntriesTest, UploadsReadTheChosenItems) {
    fs::create_directories(local / "Photos" / "2024");
    write_file(local / "Photos" / "2024" / "x.jpg", random_bytes(10, 1));
    write_file(local / "Photos" / "skipped", random_bytes(3, 3));
    write_file(local / "notes.txt", random_bytes(5, 2));
    WorkerJob job;
    job.items = {(local / "Photos").string(), (local / "notes.txt").string()};
    // Skipped paths are written like the names sent: the chosen item's own name first, then the
    // path below it.
    job.skip = {"Photos/skipped"};
    auto r = prepare_transfer_entries(client(), ticket(2, "upload", "up"), job);
    ASSERT_TRUE(r) << r.error().to_string();
    auto e = std::get<std::vector<UploadEntry>>(r->entries);
    // Entries follow the order of the chosen items. A file inside a chosen folder keeps the
    // folder's name in front, while a file chosen directly goes by its name alone.
    EXPECT_EQ(e,
              (std::vector<UploadEntry>{{"Photos/2024/x.jpg", local / "Photos" / "2024" / "x.jpg"},
                                        {"notes.txt", local / "notes.txt"}}));
    // The total is 10 + 5; the 3 bytes of the skipped file are not counted.
    EXPECT_EQ(r->total, 15u);

    // The entries go out as they are and land under their names.
    api->admit(ApiTicket{"up", true, served.path()});
    // One counter is shared by the uploads in the loop, which run one after the other.
    std::atomic<uint64_t> sent{0};
    for (const auto& entry : e) {
        auto end = receive::ticket_upload(client(), "up", entry, 2, nullptr, sent, {});
        ASSERT_TRUE(end) << end.error().to_string();
    }
    EXPECT_EQ(b3sum(served / "Photos" / "2024" / "x.jpg"),
              b3sum(local / "Photos" / "2024" / "x.jpg"));
    EXPECT_EQ(b3sum(served / "notes.txt"), b3sum(local / "notes.txt"));

    // The first part of the name must belong to a chosen item, and "Other" is neither Photos nor
    // notes.txt.
    EXPECT_EQ(build_upload_entry(job, "Other/y").error().to_string(),
              "cannot find Other/y among what was chosen");
    // A folder upload takes its files from the items alone, so an empty list is refused before
    // anything is sent.
    job.items.clear();
    EXPECT_EQ(
        prepare_transfer_entries(client(), ticket(2, "upload", "up"), job).error().to_string(),
        "no paths to send");

    // A single-file ticket sends the job's `local` under no name, whether
    // the ticket names a file or not (the chosen file's name is never sent);
    // one that cannot be read counts 0 and is left for the upload to report.
    job.local = (local / "gone").string();
    for (const char* n : {"x", "", "/"}) {
        r = prepare_transfer_entries(client(), ticket(1, "upload", n), job);
        ASSERT_TRUE(r);
        EXPECT_EQ(std::get<std::vector<UploadEntry>>(r->entries),
                  (std::vector<UploadEntry>{{"", local / "gone"}}))
            << n;
        EXPECT_EQ(r->total, 0u);
    }
}

}  // namespace
