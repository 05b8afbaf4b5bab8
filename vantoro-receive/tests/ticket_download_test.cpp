/*
 * Runs whole ticket downloads against the loopback server and judges them from three sides: the
 * files left on disk, the ranges the server was asked for and the number of done messages it got.
 * A test puts a file in the served folder, admits a ticket for it and downloads into the local
 * folder. Queued faults are used up in the order of the requests, so tests that aim a fault at a
 * certain piece run on one lane. Tests of resuming run the same download twice and look only at
 * the requests of the second run.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <set>

#include "support/ticket_fixture.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/listing.hpp"
#include "vantoro/receive/ticket_https/download.hpp"
#include "vantoro/util/blake3_tree.h"
#include "vantoro/util/encoding.hpp"

using namespace vantoro;
using namespace vantoro::receive;
using namespace vantoro::receive::testing;
namespace fs = std::filesystem;

namespace {

class DownloadTest : public TicketTest {
  protected:
    // Entries for every listed file under `into`, as a folder download makes them.
    std::vector<DownloadEntry> entries(const std::string& secret, const fs::path& into) {
        auto listed = fetch_listing(client(), secret);
        EXPECT_TRUE(listed) << listed.error().to_string();
        std::vector<DownloadEntry> out;
        for (const auto& l : *listed) out.push_back({l.modified, l.path, into / l.path, l.bytes});
        return out;
    }
    // Passes the fixture's stop flag and no progress callback; tests that watch the progress call
    // ticket_download themselves.
    Result<DownloadEnd> download(const std::string& secret, std::vector<DownloadEntry> e,
                                 uint64_t lanes = 4) {
        return ticket_download(client(), secret, std::move(e), lanes, stop, {});
    }
    void serve_file(const std::string& secret, const std::string& name, size_t size) {
        // The size is also the seed, so serving a file of the same size again writes the same
        // bytes.
        write_file(served / name, random_bytes(size, size));
        api->admit(ApiTicket{secret, false, served / name});
    }
    // The modification time is read from the served file, which must therefore exist already. A
    // resumed run needs the same time and size as the run before it.
    DownloadEntry single(const std::string& name, uint64_t size) {
        struct stat st{};
        ::stat((served / name).c_str(), &st);
        return DownloadEntry{st.st_mtim.tv_sec, "", local / name, size};
    }
    // Covers all content requests since the server started, in the order they came. A request
    // without a Range header shows as an empty string.
    std::vector<std::string> ranges_asked() {
        std::vector<std::string> out;
        for (auto& r : requests_to("content")) out.push_back(r.header("Range").value_or(""));
        return out;
    }

    // Shared by all downloads of a test, so it has to be lowered before another run after a stop.
    std::atomic<bool> stop{false};
};

// The three files hold 0, 1 and 20 MiB + 7 bytes, together 20 MiB + 8. The empty one has no bytes
// to bring but must still appear, and the ticket gets one done for the whole folder, not one for
// each file or lane.
TEST_F(DownloadTest, FolderOnFourLanesArrivesWholeWithOneDone) {
    fs::create_directories(served / "tree" / "sub");
    write_file(served / "tree" / "empty", {});
    write_file(served / "tree" / "one", random_bytes(1, 1));
    write_file(served / "tree" / "sub" / "big", random_bytes(20 * MiB + 7, 2));
    api->admit(ApiTicket{"folder", false, served / "tree"});

    std::vector<uint64_t> seen;
    // The progress callback may be called from several lanes at the same time.
    std::mutex mu;
    auto end = ticket_download(client(), "folder", entries("folder", local / "tree"), 4, stop,
                               [&](uint64_t v) {
                                   std::lock_guard lock(mu);
                                   seen.push_back(v);
                               });
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_TRUE(end->completed);
    EXPECT_EQ(end->bytes, 20 * MiB + 8);
    for (auto name : {"empty", "one", "sub/big"}) {
        EXPECT_EQ(b3sum(local / "tree" / name), b3sum(served / "tree" / name)) << name;
    }
    // The largest value is checked and not the last, since values reported by different lanes may
    // be noted out of order.
    EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), 20 * MiB + 8);
    EXPECT_EQ(api->done_count("folder"), 1u);
    // No side file stays behind.
    for (auto& e : fs::recursive_directory_iterator(local.path()))
        EXPECT_EQ(e.path().filename().string().find(".vantoro-part"), std::string::npos)
            << e.path();
    // Every content request carried the ticket's secret.
    for (auto& r : requests_to("content")) EXPECT_EQ(r.header("x-vantoro-ticket"), "folder");
}

TEST_F(DownloadTest, SixteenLanesKeepTheirConnectionsBetweenRequests) {
    // A server that keeps idle connections open long enough that only the
    // client's pool decides which ones are used again, however slow the run.
    api.reset();
    // The ticket API works on the server, so it goes before the server does and is made again on
    // the new one.
    server->stop();
    auto patient = HttpsServer::start(leaf.cert, leaf.key, "127.0.0.1", std::chrono::seconds(60));
    ASSERT_TRUE(patient) << patient.error().to_string();
    // The new server has another address, so the client below can only be made after this step. It
    // uses the same certificate, which the authority registered in setup still covers.
    server = std::move(*patient);
    api = std::make_unique<TicketApi>(*server);
    serve_file("pool", "f", 32 * MiB);
    // One client for both runs: its idle connections carry over.
    const auto c = client();
    for (int run = 0; run < 2; ++run) {
        // With the finished copy gone, the second run fetches all 32 pieces again.
        fs::remove(local / "f");
        auto end = ticket_download(c, "pool", {single("f", 32 * MiB)}, 16, stop, {});
        ASSERT_TRUE(end) << end.error().to_string();
    }
    EXPECT_EQ(b3sum(local / "f"), b3sum(served / "f"));
    // 64 requests of 1 MiB over two runs; a pool keeping fewer than one
    // connection per lane would open new ones in each.
    std::set<uint16_t> connections;
    auto asked = requests_to("content");
    // Each open connection has a client port of its own, so the distinct ports count the
    // connections. At most 16 for 64 requests means that the second run went over those of the
    // first.
    for (const auto& r : asked) connections.insert(r.peer_port);
    EXPECT_EQ(asked.size(), 64u);
    EXPECT_LE(connections.size(), 16u);
}

// The listing and the download are refused each on their own. The status travels as a detail of
// the error, beside a text meant for the user.
TEST_F(DownloadTest, AnUnknownTicketIsRefused) {
    serve_file("known", "f", 10);
    auto listed = fetch_listing(client(), "unknown");
    ASSERT_FALSE(listed);
    const Refused* r = listed.error().find_detail<Refused>();
    // The detail is null when the error is of another kind, so it is checked before it is read.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(listed.error().to_string(),
              "This link needs to be opened again from the page you were sent.");
    auto end = download("unknown", {single("f", 10)});
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().find_detail<Refused>()->status, 401);
}

// An empty list is a completed download of 0 bytes: no content is asked for, but the server is
// still told that the ticket is done.
TEST_F(DownloadTest, NothingToFetchStillSaysDone) {
    api->admit(ApiTicket{"none", false, served.path()});
    auto end = download("none", {});
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->completed);
    EXPECT_EQ(end->bytes, 0u);
    EXPECT_TRUE(requests_to("content").empty());
    EXPECT_EQ(api->done_count("none"), 1u);
}

TEST_F(DownloadTest, AnInterruptedDownloadFetchesOnlyWhatIsMissing) {
    serve_file("gap", "f", 4 * MiB);
    auto entry = single("f", 4 * MiB);
    // One lane, 1 MiB units: unit 0 arrives whole, unit 1 is cut after 100 bytes.
    api->queue_content_fault({ContentFault::CutAfter, 4 * MiB});
    // The first cut lies at 4 MiB, beyond the end of a 1 MiB answer, so that piece passes whole.
    // This one ends the second answer early.
    api->queue_content_fault({ContentFault::CutAfter, 100});
    auto first = download("gap", {entry}, 1);
    ASSERT_FALSE(first);
    // Searching backwards from position 0 matches only at the start, so this checks how the
    // message begins and leaves the rest open.
    EXPECT_EQ(first.error().to_string().rfind("the download from " + host() + " broke off", 0), 0u)
        << first.error().to_string();
    EXPECT_EQ(api->done_count("gap"), 0u);
    auto before = requests_to("content").size();
    ASSERT_TRUE(download("gap", {entry}, 1));
    auto asked = ranges_asked();
    asked.erase(asked.begin(), asked.begin() + static_cast<long>(before));
    // The broken piece is asked for from its start, 1048576, and not from the 100 bytes that had
    // arrived; the first piece is not asked for again.
    EXPECT_EQ(asked, (std::vector<std::string>{"bytes=1048576-2097151", "bytes=2097152-3145727",
                                               "bytes=3145728-4194303"}));
    EXPECT_EQ(b3sum(local / "f"), b3sum(served / "f"));
    EXPECT_EQ(api->done_count("gap"), 1u);
}

// Each fault hits the first piece, 1 MiB of a 2 MiB file, so a failed case leaves nothing held and
// the next one starts from the same state. The answer with another total claims 2097152 + 1 bytes.
TEST_F(DownloadTest, BadBodiesFailAndRecordNothing) {
    serve_file("bad", "f", 2 * MiB);
    auto part = local / ".f.vantoro-part";
    struct Case {
        ContentFault fault;
        std::string error;
    } cases[] = {
        {{ContentFault::OneShort, 0}, "the download from " + host() + " broke off"},
        {{ContentFault::OneLong, 0}, host() + " sent more than was asked for"},
        {{ContentFault::WrongRange, 0}, host() + " did not send the range asked for"},
        {{ContentFault::OtherTotal, 0},
         host() + " sent a range of a file of 2097153 bytes where it listed 2097152"},
        {{ContentFault::WholeFile, 0},
         host() + " sent the whole file when part of it was asked for"},
    };
    for (const auto& c : cases) {
        api->queue_content_fault(c.fault);
        auto end = download("bad", {single("f", 2 * MiB)}, 1);
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().to_string().substr(0, c.error.size()), c.error);
        // Without a record, a later run cannot take any bytes of the bad answer as held.
        EXPECT_FALSE(fs::exists(part.string() + ".resume")) << c.error;
        EXPECT_FALSE(fs::exists(local / "f"));
    }
    EXPECT_EQ(api->done_count("bad"), 0u);
    // A 200 with the whole file is taken when the whole file was asked for.
    serve_file("small", "s", 1000);
    api->queue_content_fault({ContentFault::WholeFile, 0});
    ASSERT_TRUE(download("small", {single("s", 1000)}, 1));
    EXPECT_EQ(b3sum(local / "s"), b3sum(served / "s"));
}

// The plan covers 1-2 MiB of the 3 MiB file from the old copy, which leaves the first and the last
// MiB to the server.
TEST_F(DownloadTest, AReusePlanIsCopiedFirstAndTheRestFetched) {
    serve_file("seed", "f", 3 * MiB);
    auto entry = single("f", 3 * MiB);
    // The old copy holds the new file's middle MiB at its start.
    auto bytes = read_file(served / "f");
    std::vector<uint8_t> old(bytes.begin() + MiB, bytes.begin() + 2 * MiB);
    write_file(local / "old", old);
    struct stat st{};
    ::stat((local / "old").c_str(), &st);
    engine::Plan plan;
    plan.size = 3 * MiB;
    plan.mtime = *entry.mtime;
    plan.basis = local / "old";
    plan.basis_size = MiB;
    // The time of the old copy in nanoseconds, read after the copy was written: 5 s and 7 ns give
    // 5000000007. It ties the plan to this state of the copy.
    plan.basis_changed =
        static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // One run: the new file's offset, the old copy's offset and the length. The MiB at 0 in the
    // old copy belongs at 1 MiB in the new file.
    plan.runs = {{MiB, 0, MiB}};
    auto text = engine::plan_to_json(plan);
    ASSERT_TRUE(text);
    // The download is told nothing of the plan; it finds it by its name beside the part file.
    write_file(engine::seed_path(local / ".f.vantoro-part"),
               std::vector<uint8_t>(text->begin(), text->end()));

    auto end = download("seed", {entry}, 2);
    ASSERT_TRUE(end) << end.error().to_string();
    // Only fetched bytes count here, not the MiB copied from the old file.
    EXPECT_EQ(end->bytes, 2 * MiB);
    EXPECT_EQ(b3sum(local / "f"), b3sum(served / "f"));
    auto asked = ranges_asked();
    std::sort(asked.begin(), asked.end());  // two lanes ask in either order
    EXPECT_EQ(asked, (std::vector<std::string>{"bytes=0-1048575", "bytes=2097152-3145727"}));
    EXPECT_FALSE(fs::exists(engine::seed_path(local / ".f.vantoro-part")));
}

// Links to one victim file stand at each name the download writes: the part file, its record and
// the record's temporary name. The victim is compared once at the end, so that check covers both
// downloads.
TEST_F(DownloadTest, LinksAtThePartPathOrTargetAreNeverWrittenThrough) {
    serve_file("link", "f", 1000);
    write_file(local / "victim", {'v'});
    fs::create_symlink(local / "victim", local / ".f.vantoro-part");
    fs::create_symlink(local / "victim", local / ".f.vantoro-part.resume");
    fs::create_symlink(local / "victim", local / "..f.vantoro-part.resume.tmp");
    ASSERT_TRUE(download("link", {single("f", 1000)}, 1));
    EXPECT_EQ(b3sum(local / "f"), b3sum(served / "f"));

    // An empty listed file replaces a link at its target instead of truncating through it.
    write_file(served / "e", {});
    api->admit(ApiTicket{"empty", false, served / "e"});
    fs::create_symlink(local / "victim", local / "e");
    ASSERT_TRUE(download("empty", {DownloadEntry{std::nullopt, "", local / "e", 0}}, 1));
    // The check looks at the name itself and not at what it points to: the link has become a plain
    // file.
    EXPECT_FALSE(fs::is_symlink(local / "e"));
    EXPECT_EQ(read_file(local / "victim"), std::vector<uint8_t>{'v'});
}

// Fails every write to the disk as if it were full.
struct DiskFull : engine::platform::FileOps {
    // Only writes at an offset fail; the other operations are inherited, so files can still be
    // opened and removed.
    ssize_t pwrite(int, const void*, size_t, uint64_t) override {
        errno = ENOSPC;
        return -1;
    }
};

TEST_F(DownloadTest, AFullDiskIsALocalFailureAndNoDone) {
    serve_file("full", "f", 1000);
    DiskFull full;
    auto* before = engine::platform::install_file_ops(&full);
    auto end = download("full", {single("f", 1000)}, 2);
    // Put back before the first assertion, because a failed one leaves the test and would keep a
    // pointer to the local object installed.
    engine::platform::install_file_ops(before);
    ASSERT_FALSE(end);
    EXPECT_EQ(
        end.error().to_string().rfind("cannot write " + (local / ".f.vantoro-part").string(), 0),
        0u)
        << end.error().to_string();
    EXPECT_EQ(api->done_count("full"), 0u);
    // The part file and its record go, as over the transfer port: the
    // space they hold is what the user is asked to free.
    EXPECT_TRUE(fs::is_empty(local.path()));
}

TEST_F(DownloadTest, AStopMidPieceRecordsTheWholeBlocksThatArrivedAndSendsNoDone) {
    serve_file("stop", "f", 2 * MiB);
    // One lane, 1 MiB pieces: the first arrives, the second stalls.
    api->queue_content_fault({ContentFault::Pass, 0});
    api->queue_content_fault({ContentFault::StallAfter, 1000});
    // Raised once the stalled piece has its first bytes.
    auto end =
        ticket_download(client(), "stop", {single("f", 2 * MiB)}, 1, stop, [&](uint64_t held) {
            // The callback gets the bytes held so far. The first piece and 1000 bytes of the
            // stalled one make 1049576, so the stop comes only when all that the server sends has
            // arrived.
            if (held >= MiB + 1000) stop = true;
        });
    ASSERT_TRUE(end) << end.error().to_string();
    // A stop is an ordinary end and no error: the result has a value, marked as not completed.
    EXPECT_FALSE(end->completed);
    // The count includes the 1000 bytes that the record leaves out.
    EXPECT_EQ(end->bytes, MiB + 1000);
    EXPECT_EQ(api->done_count("stop"), 0u);
    // The record vouches for the whole block with its hash; the 1000 bytes
    // after it no hash covers, so they are fetched again.
    auto record = read_file(local / ".f.vantoro-part.resume");
    const std::string text(record.begin(), record.end());
    // The text searched for ends at the quote that opens the first hash, so the hash itself is not
    // compared. Ranges in the record exclude their end, so [0,1048576] is the piece asked for as
    // bytes 0-1048575.
    EXPECT_NE(text.find(R"("ranges":[[0,1048576]],"block":1048576,"hashes":[")"), std::string::npos)
        << text;
    stop = false;
    const auto before = requests_to("content").size();
    ASSERT_TRUE(download("stop", {single("f", 2 * MiB)}, 1));
    EXPECT_EQ(b3sum(local / "f"), b3sum(served / "f"));
    auto asked = ranges_asked();
    asked.erase(asked.begin(), asked.begin() + static_cast<long>(before));
    EXPECT_EQ(asked, std::vector<std::string>{"bytes=1048576-2097151"});
}

// Counts the flushes of file data, passing every call through.
struct CountingSyncs : engine::platform::FileOps {
    // Atomic, as flushes may come from more than one lane.
    std::atomic<int> syncs{0};
    int fdatasync(int fd) override {
        ++syncs;
        // Named with its class, since a plain call would come back to this override without end.
        return engine::platform::FileOps::fdatasync(fd);
    }
};

TEST_F(DownloadTest, EveryResumeRecordFollowsAFlushOfThePartFile) {
    serve_file("sync", "f", 4 * MiB);
    CountingSyncs counting;
    auto* before = engine::platform::install_file_ops(&counting);
    // One lane, four 1 MiB pieces: three leave the file incomplete and save a record.
    auto end = download("sync", {single("f", 4 * MiB)}, 1);
    engine::platform::install_file_ops(before);
    ASSERT_TRUE(end) << end.error().to_string();
    // The fourth piece completes the file and needs no record, so three is the least; further
    // flushes at the end are allowed.
    EXPECT_GE(counting.syncs.load(), 3);
}

// The names a file d/x needs are d/.x.vantoro-part, the same with .resume and .seed added, and for
// the last two a temporary name with one more dot in front and .tmp behind. Most pairs come in
// both orders, since the outcome must not depend on which name is listed first.
TEST_F(DownloadTest, ListingsThatCannotBePlacedWholeAreRefusedBeforeAnythingIsWritten) {
    // A folder shared with a stopped download in it holds a file's part
    // file, record and reuse seed beside the file; a listing may also name
    // one path twice, or one name as a file and as a folder.
    const struct Case {
        std::vector<std::string> names;
        std::string error;
    } cases[] = {
        {{".x.vantoro-part", "x"},
         "the server listed .x.vantoro-part, a name x needs for itself while it arrives"},
        {{"d/.x.vantoro-part.resume", "d/x"},
         "the server listed d/.x.vantoro-part.resume, a name d/x needs for itself while it "
         "arrives"},
        {{"d/x", "d/.x.vantoro-part.seed"},
         "the server listed d/.x.vantoro-part.seed, a name d/x needs for itself while it "
         "arrives"},
        // The record and the reuse seed are written through names of their own.
        {{"d/x", "d/..x.vantoro-part.resume.tmp"},
         "the server listed d/..x.vantoro-part.resume.tmp, a name d/x needs for itself while "
         "it arrives"},
        {{"..x.vantoro-part.seed.tmp", "x"},
         "the server listed ..x.vantoro-part.seed.tmp, a name x needs for itself while it "
         "arrives"},
        {{"x", ".x.vantoro-part.resume.tmp"},
         "the server listed .x.vantoro-part.resume.tmp, a name x needs for itself while it "
         "arrives"},
        {{"x", "x"}, "the server listed x twice"},
        // A file and a folder cannot share a name, in either order, at any depth.
        {{"a", "a/b"}, "the server listed a as a file and as a folder"},
        {{"a/b", "a"}, "the server listed a as a file and as a folder"},
        {{"d/a/b/c", "d/a"}, "the server listed d/a as a file and as a folder"},
        // A folder named as a file's part file, in either order.
        {{"x.bin", ".x.bin.vantoro-part/y"},
         "the server listed .x.bin.vantoro-part/y, below a name x.bin needs for itself while "
         "it arrives"},
        {{"d/.x.vantoro-part.resume/deeper/y", "d/x"},
         "the server listed d/.x.vantoro-part.resume/deeper/y, below a name d/x needs for "
         "itself while it arrives"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<DownloadEntry> listed;
        // The last field is the folder the set goes into. It does not exist yet, so the check for
        // an empty local folder also shows that no folder was made.
        for (const auto& n : c.names)
            listed.push_back({std::nullopt, n, local / "set" / n, 3, local / "set"});
        api->admit(ApiTicket{"share", false, served.path()});
        auto end = download("share", listed);
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().to_string(), c.error);
        EXPECT_TRUE(fs::is_empty(local.path()));
        EXPECT_TRUE(requests_to("content").empty());
    }
}

// The destination is local/set. The link in it is relative to its own folder, so ../outside leads
// to local/outside, beyond the destination.
TEST_F(DownloadTest, NothingIsMadeThroughALinkInsideTheDestination) {
    fs::create_directories(local / "set");
    fs::create_directories(local / "outside");
    fs::create_directory_symlink("../outside", local / "set" / "link");
    write_file(served / "evil.txt", random_bytes(100, 5));
    write_file(served / "empty", {});
    api->admit(ApiTicket{"evil", false, served.path()});
    // A file with content needs a part file and an empty one does not, so both are tried; either
    // must fail at the linked folder.
    for (const std::string name : {"evil.txt", "empty"}) {
        SCOPED_TRACE(name);
        const uint64_t size = name == "empty" ? 0 : 100;
        auto end = download(
            "evil", {{std::nullopt, name, local / "set" / "link" / name, size, local / "set"}});
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().to_string(), "cannot create " + (local / "set" / "link").string() +
                                               ": refusing a reparse point as a part file");
        EXPECT_TRUE(fs::is_empty(local / "outside"));
    }
}

// Each held block is hashed again before it is kept. The first no longer matches and is fetched
// anew, the second stays, and the third and fourth had not arrived, which makes three pieces or 3
// MiB.
TEST_F(DownloadTest, PiecesChangedOnDiskSinceTheyArrivedAreFetchedAgain) {
    serve_file("changed", "f", 4 * MiB);
    const auto entry = single("f", 4 * MiB);
    const fs::path part = local / ".f.vantoro-part";
    // One lane, 1 MiB pieces: two arrive, the third breaks off.
    api->queue_content_fault({ContentFault::Pass, 0});
    api->queue_content_fault({ContentFault::Pass, 0});
    api->queue_content_fault({ContentFault::CutAfter, 100});
    ASSERT_FALSE(download("changed", {entry}, 1));
    // Four bytes of the first piece change on the disk before the next run.
    auto bytes = read_file(part);
    // XOR with a value other than zero changes every byte it touches, whatever the byte was.
    for (size_t i = 1000; i < 1004; ++i) bytes[i] ^= 0x5a;
    write_file(part, bytes);
    const auto before = requests_to("content").size();
    auto end = download("changed", {entry}, 1);
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_EQ(b3sum(local / "f"), b3sum(served / "f"));
    auto asked = ranges_asked();
    asked.erase(asked.begin(), asked.begin() + static_cast<long>(before));
    EXPECT_EQ(asked, (std::vector<std::string>{"bytes=0-1048575", "bytes=2097152-3145727",
                                               "bytes=3145728-4194303"}));
    EXPECT_EQ(end->bytes, 3 * MiB);
    EXPECT_EQ(api->done_count("changed"), 1u);
}

// A record whose hashes do not read vouches for nothing they would cover;
// one of an earlier version is trusted as it was; one whose hashes do not
// match its ranges stops the download and leaves every file as it is.
TEST_F(DownloadTest, HeldBytesAreKeptOnlyWhereTheRecordStillVouchesForThem) {
    // Reads the served file when called, so the file must be in place by then. The edits that use
    // it run after serve_file.
    const auto piece_hash = [&](uint64_t start) {
        const auto bytes = read_file(served / "f");
        std::array<uint8_t, 32> out{};
        vt_b3_hash(bytes.data() + start, MiB, out.data());
        return hex_encode(out);
    };
    struct Case {
        const char* name;
        // The record the first run left, changed: (its text) -> new text.
        std::function<std::string(const std::string&)> edit;
        // Turned off for the record without hashes, whose ranges are taken on trust: nothing in it
        // could show the damage.
        bool damage = true;              // four bytes of the first block change
        std::vector<std::string> asked;  // by the second run, in order
        std::string error;               // the second run fails with it
    };
    // The start of a record of the earlier version for this 4 MiB file. The time is added from the
    // real record, so that the record still belongs to the file.
    const std::string head = R"({"v":1,"size":4194304,"mtime":)";
    const std::vector<std::string> all{"bytes=0-1048575", "bytes=1048576-2097151",
                                       "bytes=2097152-3145727", "bytes=3145728-4194303"};
    const std::vector<std::string> first_again{"bytes=0-1048575", "bytes=2097152-3145727",
                                               "bytes=3145728-4194303"};
    // Changes the first match only. Text without a match fails the test, so an edit cannot pass by
    // doing nothing.
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << text;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // Returns everything after the key, which is 9 characters long, up to the closing brace. Two
    // hashes look like ["h1","h2"]}, each with 64 digits, so the first with its quotes fills
    // positions 1 to 66, and cutting from 67 on removes the second.
    auto hashes_of = [](const std::string& text) {
        return text.substr(text.find(R"("hashes":)") + 9);
    };
    auto mtime_of = [&](const std::string& text) {
        const size_t at = text.find(R"("mtime":)") + 8;
        return text.substr(at, text.find(',', at) - at);
    };
    // All cases begin with the first two pieces held. Losing one hash costs that block alone,
    // losing the list costs all of them, and a list that contradicts the ranges stops the run
    // before it asks for anything.
    const Case cases[] = {
        {"as written, the damaged block fetched again", [](const std::string& t) { return t; },
         true, first_again, ""},
        {"an entry that does not read",
         [&](const std::string& t) { return replace(t, hashes_of(t).substr(1, 66), R"("zz")"); },
         true, first_again, ""},
        {"hashes that are not a list",
         [&](const std::string& t) { return replace(t, hashes_of(t), R"("nope"})"); }, true, all,
         ""},
        {"an earlier version's piece that does not read",
         [&](const std::string& t) {
             // The earlier version gives start, end and hash for each piece. The first hash does
             // not read and the second is right, so only the first piece is fetched again.
             return head + mtime_of(t) + R"(,"ranges":[[0,2097152]],"hashes":[[0,1048576,"zz"],)" +
                    R"([1048576,2097152,")" + piece_hash(MiB) + R"("]]})";
         },
         true, first_again, ""},
        {"an earlier version's hashes that are not a list",
         [&](const std::string& t) {
             return head + mtime_of(t) + R"(,"ranges":[[0,2097152]],"hashes":"nope"})";
         },
         true, all, ""},
        {"an earlier version's record without hashes, trusted",
         [&](const std::string& t) { return head + mtime_of(t) + R"(,"ranges":[[0,2097152]]})"; },
         false,
         {"bytes=2097152-3145727", "bytes=3145728-4194303"},
         ""},
        {"one hash short",
         [&](const std::string& t) { return replace(t, hashes_of(t).substr(67), "]}"); },
         true,
         {},
         "it lists 1 hashes for 2 blocks"},
        {"200,000 entries of 1 byte each",
         [&](const std::string& t) {
             // Blocks of 1 byte would need 2097152 hashes for the 2 MiB held, so the count is
             // wrong too; the error names the block size, which shows that it is checked first.
             std::string list = "[";
             for (int i = 0; i < 200'000; ++i) list += i ? ",null" : "null";
             return replace(replace(t, hashes_of(t), list + "]}"), R"("block":1048576)",
                            R"("block":1)");
         },
         true,
         {},
         "its blocks of 1 bytes are not this file's"},
    };
    const fs::path part = local / ".f.vantoro-part";
    const fs::path resume = local / ".f.vantoro-part.resume";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new secret for each case gives it a ticket of its own, while the file keeps its name
        // and its bytes.
        const std::string secret = "vouch" + std::to_string(n++);
        serve_file(secret, "f", 4 * MiB);
        // Read again in each case, because serving the file anew may change its modification time.
        const auto entry = single("f", 4 * MiB);
        fs::remove(local / "f");
        // One lane, 1 MiB pieces: two arrive, the third breaks off.
        api->queue_content_fault({ContentFault::Pass, 0});
        api->queue_content_fault({ContentFault::Pass, 0});
        api->queue_content_fault({ContentFault::CutAfter, 100});
        ASSERT_FALSE(download(secret, {entry}, 1));
        const auto record = read_file(resume);
        const std::string edited = c.edit(std::string(record.begin(), record.end()));
        write_file(resume, std::vector<uint8_t>(edited.begin(), edited.end()));
        auto bytes = read_file(part);
        if (c.damage)
            for (size_t i = 1000; i < 1004; ++i) bytes[i] ^= 0x5a;
        write_file(part, bytes);
        const auto before = requests_to("content").size();
        auto end = download(secret, {entry}, 1);
        auto asked = ranges_asked();
        asked.erase(asked.begin(), asked.begin() + static_cast<long>(before));
        EXPECT_EQ(asked, c.asked);
        if (!c.error.empty()) {
            ASSERT_FALSE(end);
            EXPECT_EQ(end.error().to_string(), "cannot continue " + (local / "f").string() +
                                                   ": its record " + resume.string() +
                                                   " does not match its ranges: " + c.error);
            // A refused record leaves the part file and the record byte for byte as they were,
            // damage and edit included.
            EXPECT_EQ(read_file(part), bytes);
            EXPECT_EQ(read_file(resume), std::vector<uint8_t>(edited.begin(), edited.end()));
            // The refused run kept both files, so they are removed here; otherwise the next case
            // would start with bytes already held.
            fs::remove(part);
            fs::remove(resume);
            continue;
        }
        ASSERT_TRUE(end) << end.error().to_string();
        EXPECT_EQ(b3sum(local / "f"), b3sum(served / "f"));
        // Each request brings a full MiB, so three ranges asked make 3 MiB.
        EXPECT_EQ(end->bytes, c.asked.size() * MiB);
    }
}

TEST_F(DownloadTest, AStopWhileTheServerAsksToWaitIsNoError) {
    serve_file("busy", "f", 1000);
    testserver::Script busy;
    // This status asks the client to wait and try again, so the download is in a wait when the
    // stop comes.
    busy.status = 409;
    server->queue_fault("/api/v1/transfers/ticket/content", busy);
    // Raises the stop only after the server has seen the first request; a stop before that would
    // end the download without any wait to break off.
    std::thread stopper([&] {
        while (requests_to("content").empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop = true;
    });
    auto end = download("busy", {single("f", 1000)}, 1);
    // Joined before the assertions, since leaving the test with a running thread object would end
    // the whole program.
    stopper.join();
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_FALSE(end->completed);
    EXPECT_EQ(api->done_count("busy"), 0u);
}

}  // namespace
