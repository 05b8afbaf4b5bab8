// Folders over the test server's transfer ports, both ways, over UDP lanes
// and TCP streams: the same tree arrives, byte for byte; a hostile tree
// index from the server is refused before anything of it is made.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "session_target.hpp"
#include "support/fake_clock.hpp"
#include "support/scratch.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/testserver/transfer_server.hpp"
#include "vantoro/testserver/wire_secret.hpp"
#include "vantoro/util/time_units.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using namespace vantoro::testserver;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;

namespace {

using vantoro::testserver::test_support::target_of;

// Moves folder trees through a transfer server that runs in the test's own process and compares
// what arrives with what was there. Each transfer takes the same path: a spec is issued as a
// ticket, the ticket's link becomes a session target, a receive or send session runs against it,
// and wait_result collects the server's side. The refusal tests serve a hand-written file whose
// first raw_index_len bytes are the tree index, so the test decides what the receiver reads. The
// tests loop over "udp" and "tcp" with otherwise equal options.
XferOptions options_for(const std::string& transport) {
    XferOptions o;
    o.transport = transport;
    o.lanes = 4;
    o.streams = 4;
    o.verify = true;
    o.resume = true;
    return o;
}

void make_tree(const fs::path& top) {
    for (int i = 0; i < 600; ++i) {
        // Spreads the 600 files over seven folders, d0 to d6; file 10 becomes d3/s10.
        const fs::path p = top / ("d" + std::to_string(i % 7)) / ("s" + std::to_string(i));
        fs::create_directories(p.parent_path());
        // Sizes run from 0 to 4992 bytes and wrap: file 0 is empty, file 384 has 4992 bytes and
        // file 385 has 5005 % 5000 = 5.
        ts::write_file(p, ts::random_bytes(static_cast<size_t>(i * 13 % 5000), i));
    }
    ts::write_file(top / "large.bin", ts::random_bytes(6'000'000, 7));
    ts::write_file(top / "empty", {});
    // Holds no file at any level, so it arrives only if folders are carried as entries of their
    // own.
    fs::create_directories(top / "hollow" / "deeper");
}

std::vector<std::string> files_below(const fs::path& p) {
    std::vector<std::string> out;
    list_folder_recursive(p, "", out);
    // Sorted so that two trees can be compared whatever order the file system lists them in.
    sort_names(out);
    return out;
}

void expect_same_tree(const fs::path& a, const fs::path& b) {
    auto fa = files_below(a);
    // The lists must be equal before the contents are compared, since the loop reads every name of
    // `a` in `b` too.
    ASSERT_EQ(fa, files_below(b));
    for (const auto& f : fa) ASSERT_EQ(ts::read_file(a / f), ts::read_file(b / f)) << f;
    EXPECT_EQ(ts::b3sum(a / "large.bin"), ts::b3sum(b / "large.bin"));
    // Comparing files says nothing about a folder without any, so the empty one is checked by
    // itself.
    EXPECT_TRUE(fs::is_directory(b / "hollow" / "deeper"));
}

}  // namespace

class SessionFolder : public ::testing::Test {
  protected:
    // The scratch folder is a member, so it exists before this runs and outlives TearDown. The 1
    // replaces a value already set in the environment.
    void SetUp() override { ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }
    ts::ScratchDir dir_;
};

TEST_F(SessionFolder, DownloadsAndUploadsOverLanesAndStreams) {
    auto server = TransferServer::start().value();
    const fs::path served = dir_ / "served";
    make_tree(served);
    fs::create_directories(dir_ / "area");
    for (const std::string transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        TransferSpec down;
        down.direction = UdpDirection::Download;
        down.path = served;
        const auto dt = server->issue(down);
        // The transport is part of the name here and in the upload below, so the second round
        // cannot pass on files the first one left.
        const std::string got = "got-" + transport;
        SessionReport report;
        auto received =
            receive_session(target_of(dt.link()), {"served"}, NamedDestination{dir_.path(), got},
                            options_for(transport), report);
        ASSERT_TRUE(received) << received.error().to_string();
        EXPECT_EQ(report.verified, Verified::Equal);
        // The folder's entries are the top level of the item.
        expect_same_tree(served, dir_ / got);
        auto dr = server->wait_result(dt, 10 * kSec);
        ASSERT_TRUE(dr);
        ASSERT_FALSE(dr->error) << *dr->error;

        TransferSpec up;
        up.direction = UdpDirection::Upload;
        up.path = dir_ / "area";
        up.name = "up-" + transport;
        const auto ut = server->issue(up);
        // Built again in each round, because the list is moved into the source below.
        auto list = build_tree_index({served}, "served", {});
        ASSERT_TRUE(list);
        TreeSource source(std::make_shared<const SendList>(std::move(*list)), true);
        SessionReport sent_report;
        auto sent = send_session(target_of(ut.link()), source, options_for(transport), sent_report);
        ASSERT_TRUE(sent) << sent.error().to_string();
        EXPECT_EQ(sent_report.verified, Verified::Equal);
        auto ur = server->wait_result(ut, 10 * kSec);
        ASSERT_TRUE(ur);
        ASSERT_FALSE(ur->error) << *ur->error;
        // An upload keeps the folder's own name as a level, area/up-udp/served, while the download
        // above put the entries straight into got-udp.
        expect_same_tree(served, dir_ / "area" / up.name / "served");
    }
}

namespace {

// Every path below `top`, relative and sorted, folders included.
std::vector<std::string> everything_below(const fs::path& top) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(top))
        out.push_back(fs::relative(e.path(), top).string());
    // The iterator's order is unspecified, so the sort gives a stable list.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_F(SessionFolder, AHostileTreeIndexIsRefusedAndNothingOfItIsMade) {
    auto server = TransferServer::start().value();
    struct Case {
        std::string what;
        std::string entries;  // the index's entries, as JSON
        std::string payload;
        std::string error;  // what the receive's error ends with
    };
    // Each bad path contains "escape", which the last check searches for. In "duplicate" the sizes
    // add up to the 3 payload bytes, so only the repeated name is wrong. "short sizes" claims 1
    // byte of 3. In "long sizes" the sum wraps in 64 bits: 18446744073709551615 + 4 gives 3, just
    // the payload's length, so a plain sum would look right.
    const Case cases[] = {
        {"parent", R"([{"p":"ok","d":true},{"p":"ok/../../escape","s":3}])", "abc",
         "bad path in tree index: ok/../../escape"},
        {"absolute", R"([{"p":"/tmp/escape","s":3}])", "abc",
         "bad path in tree index: /tmp/escape"},
        {"backslash", R"([{"p":"a\\escape","s":3}])", "abc", "bad path in tree index: a\\escape"},
        {"colon", R"([{"p":"c:escape","s":3}])", "abc", "bad path in tree index: c:escape"},
        {"duplicate", R"([{"p":"escape","s":1},{"p":"escape","s":2}])", "abc",
         "duplicate path escape in tree index"},
        // Sizes that claim less than what is offered would pass zero-filled files.
        {"short sizes", R"([{"p":"escape","s":1}])", "abc", " bytes, not the "},
        {"long sizes", R"([{"p":"escape","s":18446744073709551615},{"p":"b","s":4}])", "abc",
         " bytes offered"},
    };
    int n = 0;
    for (const auto& c : cases) {
        for (const std::string transport : {"udp", "tcp"}) {
            SCOPED_TRACE(c.what + " over " + transport);
            const std::string index = R"({"v":1,"name":"t","entries":)" + c.entries + "}\n";
            // Counts on through cases and transports, so each of the 14 rounds has its own packed
            // file and destination.
            const fs::path packed = dir_ / ("packed" + std::to_string(++n));
            ts::write_text(packed, index + c.payload);
            TransferSpec spec;
            spec.path = packed;
            // Includes the line break at the index's end, so the payload starts at the byte right
            // after it.
            spec.raw_index_len = index.size();
            const auto ticket = server->issue(spec);
            const fs::path dst = dir_ / ("dst" + std::to_string(n));
            fs::create_directories(dst);
            // The receiver's error reaches the server from its linger, which
            // the server never acknowledges: once the server has ended, the
            // linger's time passes at once.
            test_time::JumpingClock clock;
            // Must run on its own thread: this one has to wait for the server and move the clock
            // while the receive is going on. The future is declared after the clock and waits for
            // its task when destroyed, so the clock outlives the receive even if a check returns
            // early.
            auto receiving = std::async(std::launch::async, [&] {
                SessionReport report;
                return receive_session(target_of(ticket.link()), {"t"},
                                       NamedDestination{dst, "got"}, options_for(transport), report,
                                       {&system_udp(), &clock});
            });
            (void)server->wait_result(ticket, 10 * kSec);
            clock.advance(kLingerNs);
            // Real time, as a bound: get() below would block for ever if the receive hung.
            ASSERT_EQ(receiving.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            const Result<void> received = receiving.get();
            ASSERT_FALSE(received);
            const std::string error = received.error().to_string();
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            // At most the part folder is left (and only what it held before
            // the index was read); nothing of the index is made anywhere.
            for (const auto& e : everything_below(dst))
                EXPECT_TRUE(e.starts_with(".got.vantoro-part")) << e;
            // Looks through the whole scratch folder and not only the destination, so a path that
            // climbed out of it would show.
            for (const auto& e : everything_below(dir_.path()))
                EXPECT_EQ(e.find("escape"), std::string::npos) << e;
        }
    }
}

// An index length far beyond what a receiver keeps in memory is refused
// from the offer alone, before anything is allocated or made.
TEST_F(SessionFolder, AHugeTreeIndexLengthIsRefusedFromTheOffer) {
    auto server = TransferServer::start().value();
    const fs::path packed = dir_ / "huge";
    ts::write_text(packed, R"({"v":1,"name":"t","entries":[]})");
    // One tebibyte for the claimed index and 3 bytes of payload after it, so the file really is as
    // long as the spec says.
    fs::resize_file(packed, (1ull << 40) + 3);  // sparse: nothing of it is on disk
    fs::create_directories(dir_ / "dst");
    for (const std::string transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        TransferSpec spec;
        spec.path = packed;
        // 2^40 is the 1099511627776 in the expected error; the limit named there, 268435456, is
        // 2^28.
        spec.raw_index_len = 1ull << 40;
        const auto ticket = server->issue(spec);
        SessionReport report;
        auto received =
            receive_session(target_of(ticket.link()), {"t"}, NamedDestination{dir_ / "dst", "got"},
                            options_for(transport), report);
        ASSERT_FALSE(received);
        EXPECT_NE(
            received.error().to_string().find(
                "tree index of 1099511627776 bytes is larger than the limit of 268435456 bytes"),
            std::string::npos)
            << received.error().to_string();
        EXPECT_FALSE(fs::exists(dir_ / "dst" / "got"));
        // Not even the part folder may exist, unlike the refusals above, where it may be left
        // behind.
        EXPECT_FALSE(fs::exists(dir_ / "dst" / ".got.vantoro-part"));
        (void)server->wait_result(ticket, 10 * kSec);
    }
}
