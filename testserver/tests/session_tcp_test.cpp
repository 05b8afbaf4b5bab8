// Whole transfers over the test server's TCP transfer port: sessions over 1
// and 8 streams both ways, the fall-back from a silent UDP port to the
// streams, and an upload whose sender is killed and that then resumes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "session_target.hpp"
#include "support/failing_sink.hpp"
#include "support/scratch.hpp"
#include "support/silent_udp_skipping.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/testserver/transfer_server.hpp"
#include "vantoro/testserver/wire_secret.hpp"
#include "vantoro/util/time_units.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using namespace vantoro::testserver;
namespace ts = vantoro::engine::test_support;

namespace {

using vantoro::testserver::test_support::target_of;

// Runs transfers against a transfer server over TCP and checks both ends of each: the session
// report on the client's side and wait_result for the same ticket on the server's. The normal test
// compares one stream with eight, the second lets automatic mode give up on UDP under a made-up
// clock, and the third kills a forked sender and sends again. That last step depends on the same
// ticket, upload folder and file, with resume switched on in these options.
XferOptions stream_options(uint64_t streams, std::string transport = "tcp") {
    XferOptions o;
    o.transport = std::move(transport);
    o.streams = streams;
    o.verify = true;
    o.resume = true;
    return o;
}

Result<void> upload(const std::string& link, const std::filesystem::path& file,
                    const XferOptions& options, SessionReport& report,
                    const SessionSystem& system = {}) {
    // A file that cannot be opened returns its error from here, before any session starts. The
    // source stays in this scope because the session only borrows it.
    auto source = VT_TRY(FileSource::open(file, true));
    return send_session(target_of(link), *source, options, report, system);
}

// Path memory kept in the scratch folder of the test.
class SessionTcp : public ::testing::Test {
  protected:
    // Set before a test body runs, so the sender forked below inherits it and keeps its state in
    // the same scratch folder.
    void SetUp() override { ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }
    ts::ScratchDir dir_;
};

TEST_F(SessionTcp, DownloadsAndUploadsOverOneAndEightStreams) {
    auto server = TransferServer::start().value();
    std::filesystem::create_directory(dir_ / "area");
    for (size_t n : {size_t{1}, size_t{8}}) {
        SCOPED_TRACE(n);
        // The size depends on the stream count, 3,004,097 bytes for one and 3,032,776 for eight,
        // so the rounds cannot be mistaken for each other.
        const size_t size = 3'000'000 + n * 4097;
        const auto data = ts::random_bytes(size, n);
        const auto served = dir_ / ("served-" + std::to_string(n));
        ts::write_file(served, data);

        TransferSpec down;
        down.direction = UdpDirection::Download;
        down.path = served;
        const auto dt = server->issue(down);
        const std::string got = "got-" + std::to_string(n);
        SessionReport down_report;
        auto received =
            receive_session(target_of(dt.link()), {dt.name}, NamedDestination{dir_.path(), got},
                            stream_options(n), down_report);
        ASSERT_TRUE(received) << received.error().to_string();
        EXPECT_EQ(down_report.protocol, "TCP x" + std::to_string(n));
        EXPECT_EQ(down_report.bytes, size);
        // Resume is switched on, but the destination is new, so nothing may count as already
        // there.
        EXPECT_EQ(down_report.resumed_bytes, 0u);
        EXPECT_EQ(ts::read_file(dir_ / got), data);
        EXPECT_EQ(ts::b3sum(dir_ / got), ts::b3sum(served));
        auto dr = server->wait_result(dt, 10 * kSec);
        ASSERT_TRUE(dr);
        EXPECT_EQ(dr->transport, "tcp");
        ASSERT_FALSE(dr->error) << *dr->error;
        // Asserted and not just expected, because the next line dereferences it.
        ASSERT_TRUE(dr->tcp->sent);
        EXPECT_EQ(dr->tcp->sent->bytes, size);
        EXPECT_EQ(dr->tcp->streams, n);

        TransferSpec up;
        up.direction = UdpDirection::Upload;
        up.path = dir_ / "area";
        up.name = served.filename().string();
        const auto ut = server->issue(up);
        SessionReport report;
        auto sent = upload(ut.link(), served, stream_options(n), report);
        ASSERT_TRUE(sent) << sent.error().to_string();
        EXPECT_EQ(report.protocol, "TCP x" + std::to_string(n));
        // The peer must be the ticket's TCP address, which shows the session used that port and
        // not the UDP one.
        EXPECT_EQ(report.peer, ut.tcp.to_string());
        EXPECT_EQ(report.bytes, size);
        EXPECT_EQ(report.resumed_bytes, 0u);
        EXPECT_EQ(report.verified, Verified::Equal);
        const auto stored = dir_ / "area" / served.filename();
        EXPECT_EQ(ts::read_file(stored), data);
        EXPECT_EQ(ts::b3sum(stored), ts::b3sum(served));
        auto ur = server->wait_result(ut, 10 * kSec);
        ASSERT_TRUE(ur);
        ASSERT_FALSE(ur->error) << *ur->error;
        EXPECT_EQ(ur->tcp->received_bytes, size);
        EXPECT_TRUE(ur->tcp->verified);
    }
}

TEST_F(SessionTcp, AutomaticModeFallsBackToStreamsWhenTheUdpPortIsSilent) {
    TransferServer::Options options;
    options.udp.silent = true;
    auto server = TransferServer::start(options).value();
    const auto data = ts::random_bytes(2'000'000, 3);
    ts::write_file(dir_ / "mine.bin", data);
    std::filesystem::create_directory(dir_ / "area");
    TransferSpec spec;
    spec.direction = UdpDirection::Upload;
    spec.path = dir_ / "area";
    spec.name = "mine.bin";
    const auto t = server->issue(spec);

    // With "auto" the choice is left to the session; the 2 applies to the streams it falls back
    // to.
    XferOptions o = stream_options(2, "auto");
    // Makes the session print the connection notes that are compared below.
    o.progress = true;
    // The silent port's hello budget passes on made-up time.
    ts::SilentUdpSkipping system;
    const uint64_t started = system.clock.now_ns();
    SessionReport report;
    ::testing::internal::CaptureStderr();
    // The one object serves twice: as the system's UDP side and, through its clock, as its time.
    auto sent = upload(t.link(), dir_ / "mine.bin", o, report, {&system, &system.clock});
    // Ends the capture, so it comes before any assertion that could return and leave stderr
    // redirected. The text is also shown if the send failed.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // Shows that the whole UDP budget was used up on the made-up clock before the streams took
    // over.
    EXPECT_GE(system.clock.now_ns() - started, kAutoUdpBudgetNs);
    ASSERT_TRUE(sent) << sent.error().to_string() << "\n" << printed;
    EXPECT_EQ(report.protocol, "TCP x2");
    EXPECT_EQ(ts::read_file(dir_ / "area" / "mine.bin"), data);

    // The notes come first, one line each; the send's own lines follow.
    const std::string head = "vantoro: connecting to " + t.udp.to_string() +
                             " over Vantoro (UDP)\nvantoro: Vantoro (UDP) did not get through (";
    const std::string tail = "); trying Vantoro (TCP)\nvantoro: connecting to " +
                             t.tcp.to_string() +
                             " over Vantoro (TCP)\nvantoro: connected over Vantoro (TCP); waiting "
                             "for the other side to start\n";
    ASSERT_EQ(printed.substr(0, head.size()), head) << printed;
    // The first line break after the head closes the line that carries the error text.
    const size_t udp_error_end = printed.find('\n', head.size());
    ASSERT_NE(udp_error_end, std::string::npos);
    // Steps back from that line break by the length of the closing words, so the tail is compared
    // from the bracket after the error on, whatever the error's length.
    const size_t tail_at = udp_error_end - std::string("); trying Vantoro (TCP)").size();
    EXPECT_EQ(printed.substr(tail_at, tail.size()), tail) << printed;

    auto r = server->wait_result(t, 10 * kSec);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->transport, "tcp");
    EXPECT_FALSE(r->error) << *r->error;
    // Confirms that the UDP port stayed silent, so the fall-back was tested and not a late answer.
    EXPECT_EQ(server->udp().replies_sent(), 0u);
}

TEST_F(SessionTcp, AnUploadWhoseSenderIsKilledResumesWithOnlyTheRest) {
    const size_t size = 16 * 1024 * 1024;
    const auto data = ts::random_bytes(size, 11);
    ts::write_file(dir_ / "big.bin", data);
    std::filesystem::create_directory(dir_ / "area");

    // The sender runs in a child forked before any thread of this test
    // starts; it gets the ticket link through a pipe and sends slowly.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // A forked child has only the thread that called fork; a lock held by another thread at that
    // moment would stay locked in it for ever. That is why the server starts further down.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs neither the remaining tests nor the cleanup
    // copied from the parent, such as that of the scratch folder.
    if (child == 0) {
        ::close(pipe_fds[1]);
        // Read byte by byte up to the line break. The child closed its own writing end first, so
        // the loop also ends if the parent closes the pipe without sending a link.
        std::string link;
        char c;
        while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') link.push_back(c);
        XferOptions slow = stream_options(4);
        // Slows the sender so that the parent can see a saved record and kill it before the 16 MiB
        // are through.
        slow.max_rate = 4'000'000;
        SessionReport report;
        (void)upload(link, dir_ / "big.bin", slow, report);
        ::_exit(0);
    }
    ::close(pipe_fds[0]);

    auto server = TransferServer::start().value();
    TransferSpec spec;
    spec.direction = UdpDirection::Upload;
    spec.path = dir_ / "area";
    spec.name = "big.bin";
    const auto t = server->issue(spec);
    // The line break is what ends the child's reading loop.
    const std::string line = t.link() + "\n";
    ASSERT_EQ(::write(pipe_fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(pipe_fds[1]);

    // Killed once the server has saved what arrived so far.
    const bool saved = ts::wait_for_resume_record(dir_ / "area");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked only after the child was killed and waited for, so a failure here leaves no sender
    // running.
    ASSERT_TRUE(saved);
    auto first = server->wait_result(t, 30 * kSec);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->error) << "the killed upload ended as a success";
    // A partial upload must not appear under its final name.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "area" / "big.bin"));

    // The same ticket again: only the rest moves.
    SessionReport report;
    auto sent = upload(t.link(), dir_ / "big.bin", stream_options(4), report);
    ASSERT_TRUE(sent) << sent.error().to_string();
    // Counts the whole file, including the part the first attempt had already brought over.
    EXPECT_EQ(report.bytes, size);
    EXPECT_GT(report.resumed_bytes, 0u);
    // Together with the check above: something was kept from the first attempt, and something was
    // still left to send.
    EXPECT_LT(report.resumed_bytes, size);
    EXPECT_EQ(ts::read_file(dir_ / "area" / "big.bin"), data);
    EXPECT_EQ(ts::b3sum(dir_ / "area" / "big.bin"), ts::b3sum(dir_ / "big.bin"));
    auto second = server->wait_result(t, 10 * kSec);
    ASSERT_TRUE(second);
    ASSERT_FALSE(second->error) << *second->error;
    // Both sides must agree on how much was already there; otherwise the sender would skip bytes
    // the server lacks or send some twice.
    EXPECT_EQ(second->tcp->present_bytes, report.resumed_bytes);
}

}  // namespace
