/*
 * Runs request_single_ticket against a loopback server and checks which files of a folder upload
 * get a ticket and job of their own. The fixture lays out files around the size limit, plus links
 * that lead outside the chosen items. The server answers through its normal responder unless a
 * test queues a scripted reply first. Tests then compare the returned paths with the jobs in made
 * and the requests the server saw.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "link_fixture.hpp"
#include "vantoro/desktop/link/single_ticket.hpp"
#include "vantoro/testserver/single_ticket.hpp"
#include "vantoro/util/json_value.hpp"

namespace vantoro::desktop::testing {
namespace {

namespace fs = std::filesystem;
using testserver::Script;

class SingleTickets : public LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        tickets = std::make_shared<testserver::SingleTickets>(folder / "server");
        // The responder captures its own shared_ptr copy, so the ticket source lives as long as
        // the server may call it, whatever happens to the fixture's member.
        server->add_responder(
            [t = tickets](const testserver::ReceivedRequest& r) { return t->answer(r); });
        fs::create_directories(folder / "tree/sub");
        fs::create_directories(folder / "outside");
        // The sizes straddle the limit: exactly kSingleTicketMinBytes qualifies, one byte less
        // does not.
        sized(folder / "tree/big.bin", kSingleTicketMinBytes);
        sized(folder / "tree/small.bin", kSingleTicketMinBytes - 1);
        sized(folder / "tree/sub/big2.bin", kSingleTicketMinBytes + 1);
        sized(folder / "outside/huge.bin", 2 * kSingleTicketMinBytes);
        sized(folder / "solo.bin", kSingleTicketMinBytes);
        // The target is twice the limit, so when a path through either link is passed over, size
        // cannot be the reason.
        fs::create_symlink(folder / "outside/huge.bin", folder / "tree/link.bin");
        fs::create_directory_symlink(folder / "outside", folder / "tree/away");
        ticket = local_ticket("tree");
        ticket.v = 2;
        ticket.d = "upload";
        ticket.i = {11, 12};
        ticket.s = "folder-secret";
    }
    // The file must exist before resize_file can extend it. Growing it this way avoids writing the
    // content, which no test here looks at.
    static void sized(const fs::path& p, uint64_t size) {
        put_file(p, "");
        fs::resize_file(p, size);
    }
    // Paths start with the name of a chosen item: "tree/big.bin" lies below the first item,
    // "solo.bin" is the second item itself.
    std::vector<std::string> run(const std::vector<std::string>& paths) {
        return request_single_ticket(state, client(), ticket,
                                     {folder / "tree", folder / "solo.bin"}, paths);
    }
    // Counts since the test began, not since the last run, so expected values add up across runs.
    size_t asked() const { return requests_for(testserver::kSingleTicketPath); }
    void answer_once(uint16_t status, std::string body = "") {
        Script s;
        s.status = status;
        s.body = std::move(body);
        server->queue_fault(std::string(testserver::kSingleTicketPath), s);
    }
    // The counter gives every call a new secret, so two calls never produce the same ticket text.
    // A test that needs a repeat must keep the string and queue it twice.
    std::string issued(std::string n, std::string d = "upload", std::string h = "127.0.0.1") {
        auto t = download_ticket(std::move(n), std::move(h));
        t.d = std::move(d);
        t.s = "issued-" + std::to_string(++count);
        return R"({"ticket":")" + engine::ticket_to_text(t) + R"("})";
    }

    std::shared_ptr<testserver::SingleTickets> tickets;
    engine::Ticket ticket;
    int count = 0;
};

TEST_F(SingleTickets, LargeRegularFilesBeneathTheirItemBecomeJobsOfTheirOwn) {
    // Three of the nine paths qualify. The others are one byte short, under no chosen item,
    // reached through a link or "..", or a directory, and the request count shows they were
    // dropped before the server was asked.
    const auto handed = run({"tree/small.bin", "tree/big.bin", "elsewhere/x.bin", "tree/link.bin",
                             "tree/away/huge.bin", "tree/../outside/huge.bin", "tree/sub/big2.bin",
                             "solo.bin", "tree/sub"});
    EXPECT_EQ(handed, (std::vector<std::string>{"tree/big.bin", "tree/sub/big2.bin", "solo.bin"}));
    EXPECT_EQ(asked(), 3u);
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[0].local, folder / "tree/big.bin");
    EXPECT_EQ(made[1].local, folder / "tree/sub/big2.bin");
    EXPECT_EQ(made[2].local, folder / "solo.bin");
    for (const auto& m : made) EXPECT_TRUE(m.replace);
    // Each job carries how its file was checked, for its worker to find it
    // again the same way: below the chosen folder, the same file.
    const fs::path beneath[] = {folder / "tree", folder / "tree", folder};
    // The pin is the base folder plus device and inode. For solo.bin, chosen directly, the base is
    // its parent folder.
    for (size_t i = 0; i < made.size(); ++i) {
        struct stat st{};
        ASSERT_EQ(::stat(made[i].local->c_str(), &st), 0);
        EXPECT_EQ(made[i].pinned, (PinnedFile{beneath[i], static_cast<uint64_t>(st.st_dev),
                                              static_cast<uint64_t>(st.st_ino)}));
    }
    for (const auto& r : server->requests()) {
        // The server also records requests to other paths, such as the version query, which carry
        // no such body.
        if (r.path != testserver::kSingleTicketPath) continue;
        EXPECT_EQ(r.header("x-vantoro-ticket"), "folder-secret");
        auto body = json::parse(r.body);
        ASSERT_TRUE(body);
        // The ticket lists lanes 11 and 12; the first is sent, and as the first key of the body.
        // The compared text is exactly ten characters long.
        EXPECT_EQ(r.body.substr(0, 10), R"({"lane":11)");
    }
}

TEST_F(SingleTickets, WhatTheServerAnswersDecidesFileByFile) {
    // 500 for the first file, then a ticket for the second.
    answer_once(500);
    EXPECT_EQ(run({"tree/big.bin", "solo.bin"}), std::vector<std::string>{"solo.bin"});

    // 404 (or 405) ends the asking.
    answer_once(405);
    // The 405 for big.bin stops the run before solo.bin is asked for. That makes three requests in
    // total: two from the run above and one here.
    EXPECT_EQ(run({"tree/big.bin", "solo.bin"}), std::vector<std::string>{});
    EXPECT_EQ(asked(), 3u);

    // A ticket that would write anything but this file to this server is not used.
    answer_once(200, issued("tree/big.bin", "download"));
    answer_once(200, issued("tree/big.bin", "upload", "elsewhere.example"));
    answer_once(200, issued("tree/other.bin"));
    answer_once(200, issued("xtree/big.bin"));
    answer_once(200, R"({"ticket":"x","ticket":"y"})");
    // The same path is given five times so that each request uses up one queued reply, in order:
    // wrong direction, other host, other name, a name that only ends in the right letters, and a
    // duplicate key.
    EXPECT_EQ(run({"tree/big.bin", "tree/big.bin", "tree/big.bin", "tree/big.bin", "tree/big.bin"}),
              std::vector<std::string>{});
    // A leading folder is accepted when it ends at a slash: "uploads/tree/big.bin" matches
    // tree/big.bin, while "xtree/big.bin" above did not.
    const std::string under_folder = issued("uploads/tree/big.bin");
    answer_once(200, under_folder);
    EXPECT_EQ(run({"tree/big.bin"}), std::vector<std::string>{"tree/big.bin"});

    // The same ticket again is already open.
    answer_once(200, under_folder);
    EXPECT_EQ(run({"tree/big.bin"}), std::vector<std::string>{});
}

TEST_F(SingleTickets, NoCapabilityOrNoLaneAsksNothing) {
    ticket.i.clear();
    EXPECT_EQ(run({"tree/big.bin"}), std::vector<std::string>{});
    EXPECT_EQ(asked(), 0u);
    // A lane is present again, so the missing capability in the scripted version reply is now the
    // only thing that can hold the requests back.
    ticket.i = {1};
    Script version;
    version.body = R"({"version":"2.16.0","capabilities":["delta"]})";
    server->script("/api/v1/version", version);
    EXPECT_EQ(run({"tree/big.bin", "solo.bin"}), std::vector<std::string>{});
    EXPECT_EQ(asked(), 0u);
    EXPECT_EQ(requests_for("/api/v1/version"), 2u);
}

}  // namespace
}  // namespace vantoro::desktop::testing
