/*
 * Runs uploads against the fixture's ticket server and checks the outcome from three sides: the
 * result returned, the requests the server logged and the bytes that landed in the served folder.
 * A test admits a ticket that sets the part size, writes a local file and uploads it. The
 * interrupted cases raise a stop flag from the progress callback or from a hooked file read, then
 * upload again under the same ticket to see what is resumed. The running total and the request log
 * both carry over between the uploads of one test, so a second run is judged with the first one's
 * parts still listed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "support/eventually.hpp"
#include "support/fault_ops.hpp"
#include "support/ticket_fixture.hpp"
#include "vantoro/receive/blake3_file.hpp"
#include "vantoro/receive/ticket_https/upload.hpp"

using namespace vantoro;
using namespace vantoro::receive;
using namespace vantoro::receive::testing;
namespace fs = std::filesystem;

namespace {

// Reads of one file, seen before they happen: `before(offset)` may raise a
// flag, wait, or say the read fails (EIO).
struct WatchedReads : engine::platform::FileOps {
    // Compared with the path behind each descriptor, so reads of other files go straight through.
    std::string path;
    // Runs on the thread that is reading, so blocking here holds up that read and nothing else.
    std::function<bool(uint64_t offset)> before;
    WatchedReads(std::string path, std::function<bool(uint64_t)> before)
        : path(std::move(path)), before(std::move(before)) {}
    ssize_t pread(int fd, void* buf, size_t n, uint64_t offset) override {
        if (engine::test_support::fd_path(fd) == path && !before(offset)) {
            // Follows the pread convention of -1 with errno set, so the caller sees an ordinary
            // disk error.
            errno = EIO;
            return -1;
        }
        // The qualified name calls the base version; a plain call would come back into this
        // override.
        return FileOps::pread(fd, buf, n, offset);
    }
};

class UploadTest : public TicketTest {
  protected:
    // Passes no progress callback. Tests that stop from the callback call ticket_upload
    // themselves.
    Result<UploadEnd> upload(const std::string& secret, const UploadEntry& item, uint64_t lanes = 4,
                             const std::atomic<bool>* stop = nullptr) {
        return ticket_upload(client(), secret, item, lanes, stop, total, {});
    }
    // Part numbers taken from the request paths: 6 is the length of "/part/", so a path ending in
    // "/part/2" gives "2". Lanes may finish in any order, hence the sort. It sorts as text, which
    // would put "10" before "2". Duplicates are kept, so a part sent twice shows up.
    std::vector<std::string> parts_sent() {
        std::vector<std::string> out;
        for (auto& r : server->requests()) {
            auto at = r.path.find("/part/");
            if (at != std::string::npos) out.push_back(r.path.substr(at + 6));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Atomic because a read hook polls it while the upload is still running.
    std::atomic<uint64_t> total{0};
};

TEST_F(UploadTest, PartsOfFourFourAndTwoThenTheWholeFilesHash) {
    // The part size is 4, so 10 bytes become parts 0 and 1 of 4 bytes and part 2 of 2.
    api->admit(ApiTicket{"up", true, served.path(), "upload", 4, 8});
    write_file(local / "a.txt", random_bytes(10, 3));
    auto end = upload("up", {"a.txt", local / "a.txt"}, 3);
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_EQ(end->kind, UploadEnd::Finished);
    EXPECT_EQ(end->bytes, 10u);
    EXPECT_EQ(total.load(), 10u);
    EXPECT_EQ(b3sum(served / "a.txt"), b3sum(local / "a.txt"));
    EXPECT_EQ(parts_sent(), (std::vector<std::string>{"0", "1", "2"}));
    for (auto& r : server->requests()) {
        if (r.path.find("/part/") != std::string::npos) {
            // rfind from position 0 matches only at the start, so this is a prefix test.
            EXPECT_EQ(r.query.rfind("checksum=", 0), 0u);
        }
    }
    auto finish = requests_to("uploads/u1/finish");
    ASSERT_EQ(finish.size(), 1u);  // the server checked its checksum against the file
    auto create = requests_to("uploads");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].header("x-vantoro-ticket"), "up");
}

TEST_F(UploadTest, AnEmptyFileSendsNoPartAndFinishes) {
    api->admit(ApiTicket{"empty", true, served.path(), "upload", 4, 8});
    write_file(local / "e", {});
    auto end = upload("empty", {"", local / "e"});
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_EQ(end->kind, UploadEnd::Finished);
    EXPECT_TRUE(parts_sent().empty());
    // With no part to carry data, creating and finishing the upload are enough to make the file.
    EXPECT_TRUE(fs::exists(served / "upload"));
}

TEST_F(UploadTest, AResumedUploadSendsOnlyTheMissingParts) {
    api->admit(ApiTicket{"resume", true, served.path(), "upload", 1 << 20, 1});
    write_file(local / "f", random_bytes(5 << 20, 4));
    // Stopped after the first part: the rest stays queued and no finish is sent.
    std::atomic<bool> stop{false};
    // One lane sends the parts in turn, so the flag turns true exactly when part 0, 1 MiB, has
    // been counted.
    auto end = ticket_upload(client(), "resume", {"f", local / "f"}, 1, &stop, total,
                             [&](uint64_t sent) { stop = sent >= (1u << 20); });
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_EQ(end->kind, UploadEnd::Interrupted);
    EXPECT_EQ(end->bytes, 1u << 20);
    EXPECT_TRUE(requests_to("uploads/u1/finish").empty());
    EXPECT_EQ(parts_sent(), (std::vector<std::string>{"0"}));

    total = 0;
    end = upload("resume", {"f", local / "f"});
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_EQ(end->kind, UploadEnd::Finished);
    // The result counts only what this run sent: 5 MiB less the 1 MiB the server already held.
    EXPECT_EQ(end->bytes, 4u << 20);
    EXPECT_EQ(total.load(), 5u << 20);  // what the server held counts toward the total
    // The log spans both runs, so a single "0" shows that the first part was not sent again.
    EXPECT_EQ(parts_sent(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_EQ(b3sum(served / "f"), b3sum(local / "f"));
}

TEST_F(UploadTest, PartsFarLargerThanALanesBufferAreSentWhole) {
    api->admit(ApiTicket{"big", true, served.path(), "upload", 16 * MiB, 2});
    // Gives one part of 16 MiB and a last one of 8 MiB and 5 bytes.
    write_file(local / "big", random_bytes(24 * MiB + 5, 5));
    auto end = upload("big", {"big", local / "big"});
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_EQ(b3sum(served / "big"), b3sum(local / "big"));
}

// Each lane hashes its next part while it sends the one before: what goes
// wrong with the part being prepared must reach the lane in its turn.
TEST_F(UploadTest, AReadFailureOfTheNextPartEndsTheLaneAfterThePartBeforeIt) {
    api->admit(ApiTicket{"eio", true, served.path(), "upload", MiB, 1});
    write_file(local / "f", random_bytes(3 * MiB, 7));
    // Part 0 lies wholly below 1 MiB and reads normally; any read starting at or past that offset,
    // so all of part 1, fails.
    WatchedReads reads((local / "f").string(), [](uint64_t offset) { return offset < MiB; });
    engine::test_support::ScopedFileOps scoped(&reads);
    auto end = upload("eio", {"f", local / "f"}, 1);
    ASSERT_FALSE(end);
    // Only the start is compared, since the system's own error text follows the colon.
    EXPECT_EQ(end.error().to_string().rfind("cannot read " + (local / "f").string() + ": ", 0), 0u)
        << end.error().to_string();
    // The part already prepared still went and was counted.
    EXPECT_EQ(parts_sent(), (std::vector<std::string>{"0"}));
    EXPECT_EQ(total.load(), MiB);
    EXPECT_TRUE(requests_to("uploads/u1/finish").empty());
}

TEST_F(UploadTest, AStopWhileAPartIsHashedDropsItAndTheResumeSendsTheRest) {
    api->admit(ApiTicket{"halt", true, served.path(), "upload", 2 * MiB, 1});
    write_file(local / "f", random_bytes(6 * MiB, 8));
    std::atomic<bool> stop{false};
    std::atomic<int> after_stop{0};
    // The stop falls while the helper hashes part 1, once part 0 is in.
    WatchedReads reads((local / "f").string(), [&](uint64_t offset) {
        // The first read of part 1 waits until part 0 is counted, which can happen only if another
        // thread is sending it meanwhile. That read then succeeds; later reads at or past 2 MiB
        // are what after_stop counts.
        if (offset == 2 * MiB && !stop) {
            EXPECT_TRUE(test_time::eventually([&] { return total.load() >= 2 * MiB; }));
            stop = true;
        } else if (stop && offset >= 2 * MiB) {
            ++after_stop;
        }
        return true;
    });
    {
        engine::test_support::ScopedFileOps scoped(&reads);
        auto end = upload("halt", {"f", local / "f"}, 1, &stop);
        ASSERT_TRUE(end) << end.error().to_string();
        EXPECT_EQ(end->kind, UploadEnd::Interrupted);
        EXPECT_EQ(end->bytes, 2 * MiB);
    }
    EXPECT_EQ(after_stop.load(), 0);  // the rest of part 1 was never read
    EXPECT_EQ(parts_sent(), (std::vector<std::string>{"0"}));
    EXPECT_TRUE(requests_to("uploads/u1/finish").empty());

    // The flag is still true, but this call passes no stop, and the read hook went with the block
    // above.
    auto end = upload("halt", {"f", local / "f"});
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_EQ(end->kind, UploadEnd::Finished);
    EXPECT_EQ(end->bytes, 4 * MiB);
    EXPECT_EQ(parts_sent(), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(b3sum(served / "f"), b3sum(local / "f"));
}

// The last part is taken and hashed while the one before it goes: a stop
// then leaves no part queued, yet the upload is not finished.
TEST_F(UploadTest, AStopWithTheLastPartPreparedLeavesTheUploadToResume) {
    api->admit(ApiTicket{"last", true, served.path(), "upload", MiB, 1});
    write_file(local / "f", random_bytes(2 * MiB, 9));
    std::atomic<bool> stop{false};
    auto end = ticket_upload(client(), "last", {"f", local / "f"}, 1, &stop, total,
                             [&](uint64_t sent) { stop = sent >= MiB; });
    ASSERT_TRUE(end) << end.error().to_string();
    // An empty queue is not enough to finish: part 1 was prepared but never sent.
    EXPECT_EQ(end->kind, UploadEnd::Interrupted);
    EXPECT_EQ(parts_sent(), (std::vector<std::string>{"0"}));
    EXPECT_TRUE(requests_to("uploads/u1/finish").empty());

    total = 0;
    end = upload("last", {"f", local / "f"});
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_EQ(end->kind, UploadEnd::Finished);
    EXPECT_EQ(parts_sent(), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(b3sum(served / "f"), b3sum(local / "f"));
}

TEST_F(UploadTest, GeometryTheClientCannotUseIsRefusedBeforeAnyPart) {
    api->admit(ApiTicket{"geo", true, served.path(), "upload", 4, 8});
    write_file(local / "f", random_bytes(10, 6));
    const std::string not_understood =
        host() + " answered in a way this version does not understand";
    struct Case {
        std::string view;
        std::string cause;
    } cases[] = {
        {R"({"id":"u9","received":0,"partBytes":0,"parts":[],"maxInFlight":1})",
         "the upload's part size is 0"},
        {R"({"id":"..","received":0,"partBytes":4,"parts":[],"maxInFlight":1})",
         "the upload's id cannot name an upload"},
        {R"({"id":"u9","received":0,"partBytes":4,"parts":[]})", "missing field `maxInFlight`"},
    };
    for (const auto& c : cases) {
        // Replaces the answer to the create request with a 200 carrying the bad view, so the
        // refusal must come from the client's own checks.
        server->queue_fault("/api/v1/transfers/ticket/uploads", testserver::Script{200, c.view});
        auto end = upload("geo", {"f", local / "f"});
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().to_string(), not_understood + ": " + c.cause);
    }
    EXPECT_TRUE(parts_sent().empty());

    // An id with a slash stays one segment: the server finds no such upload.
    server->queue_fault(
        "/api/v1/transfers/ticket/uploads",
        testserver::Script{
            200, R"({"id":"../x","received":0,"partBytes":4,"parts":[],"maxInFlight":1})"});
    auto end = upload("geo", {"f", local / "f"});
    ASSERT_FALSE(end);
    bool encoded = false;
    // Looks at the request target, where the slash is still escaped as %2F.
    for (auto& r : server->requests())
        encoded |= r.target.find("uploads/..%2Fx/part/0") != std::string::npos;
    EXPECT_TRUE(encoded);
    EXPECT_FALSE(fs::exists(served / "x"));
}

TEST_F(UploadTest, AMissingFileIsALocalFailure) {
    api->admit(ApiTicket{"gone", true, served.path()});
    auto end = upload("gone", {"f", local / "nothing"});
    ASSERT_FALSE(end);
    EXPECT_EQ(
        end.error().to_string().rfind("cannot read " + (local / "nothing").string() + ": ", 0), 0u);
    // The local file is tried before the server is asked for anything, so no upload is left open
    // there.
    EXPECT_TRUE(requests_to("uploads").empty());
}

}  // namespace
