/*
 * Checks the figures and texts a session leaves behind for the user: the protocol name, the
 * average rate, the record of a run over streams and the warning about small UDP buffers. A stream
 * run's label is turned into a display name, and its result passes through fill_session_report,
 * which copies figures on success and hands the result back either way.
 */
#include <gtest/gtest.h>

#include "vantoro/engine/report/session_report.hpp"

namespace vantoro::engine {
namespace {

TEST(SessionReport, ProtocolNames) {
    struct Case {
        const char* code;
        const char* name;
    };
    // Blanks around the code are ignored. Anything starting with udp in either case is UDP, and
    // the rest, even an empty code, is TCP. The stream count is kept only after a capital TCP.
    const Case cases[] = {
        {"udp", "Vantoro (UDP)"},       {"UDP", "Vantoro (UDP)"},
        {"  Udp\t", "Vantoro (UDP)"},   {"udp-lanes", "Vantoro (UDP)"},
        {"TCP x8", "Vantoro (TCP) x8"}, {" TCP x1 ", "Vantoro (TCP) x1"},
        {"tcp x8", "Vantoro (TCP)"},  // the stream test is case-sensitive
        {"TCP", "Vantoro (TCP)"},       {"", "Vantoro (TCP)"},
        {"ud", "Vantoro (TCP)"},
    };
    for (const auto& c : cases) {
        SessionReport r;
        record_protocol(r, c.code);
        EXPECT_EQ(r.protocol, c.code);  // kept exactly as given
        EXPECT_EQ(r.protocol_name, c.name) << "code '" << c.code << "'";
    }
    // The label made for a run must be one that the name function recognises, or the count would
    // be lost.
    EXPECT_EQ(protocol_display_name(stream_label(8)), "Vantoro (TCP) x8");
}

TEST(SessionReport, AverageRateCountsOnlyMovedBytes) {
    EXPECT_DOUBLE_EQ(average_mbps(125'000'000, 0, 1.0), 1000.0);
    // Only the 125'000'000 bytes not held before count: x 8 / 2 s = 500 megabits per second.
    EXPECT_DOUBLE_EQ(average_mbps(250'000'000, 125'000'000, 2.0), 500.0);
    EXPECT_DOUBLE_EQ(average_mbps(1000, 1000, 3.0), 0.0);  // the receiver held it all
    EXPECT_DOUBLE_EQ(average_mbps(10, 20, 3.0), 0.0);      // never negative
    EXPECT_DOUBLE_EQ(average_mbps(1000, 0, 0.0), 0.0);     // no time measured: no division
    EXPECT_DOUBLE_EQ(average_mbps(1000, 0, -1.0), 0.0);
}

TEST(SessionReport, StreamRunFillsFiguresOnlyOnSuccess) {
    SessionReport r;
    // In order: streams, total bytes, bytes already there, seconds and whether the content was
    // verified.
    StreamSendResult ok{8, 250'000'000, 125'000'000, 2.0, true};
    auto back = fill_session_report(ok, stream_label(8), "127.0.0.1:7001", r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(r.protocol, "TCP x8");
    EXPECT_EQ(r.protocol_name, "Vantoro (TCP) x8");
    EXPECT_EQ(r.peer, "127.0.0.1:7001");
    EXPECT_EQ(r.bytes, 250'000'000u);
    EXPECT_EQ(r.resumed_bytes, 125'000'000u);
    EXPECT_DOUBLE_EQ(r.mbps, 500.0);
    EXPECT_EQ(r.verified, Verified::Equal);
    ASSERT_TRUE(r.stream_outcome.has_value());
    EXPECT_EQ(r.stream_outcome->streams, 8u);

    SessionReport failed;
    Result<StreamSendResult> err = fail("stream closed while sending");
    // Protocol and peer are recorded even for a failed run, so the report can say what was tried;
    // the figures keep their defaults and the error comes back unchanged.
    auto passed = fill_session_report(std::move(err), stream_label(2), "[::1]:7001", failed);
    ASSERT_FALSE(passed.has_value());
    EXPECT_EQ(passed.error().to_string(), "stream closed while sending");
    EXPECT_EQ(failed.protocol_name, "Vantoro (TCP) x2");
    EXPECT_EQ(failed.peer, "[::1]:7001");
    EXPECT_EQ(failed.bytes, 0u);
    EXPECT_FALSE(failed.stream_outcome.has_value());
}

TEST(SessionReport, SmallBufferWarning) {
    constexpr int64_t MiB = 1024 * 1024;
    EXPECT_FALSE(small_udp_buffer_warning(8 * MiB, 8 * MiB).has_value());
    // One small buffer is enough for the warning, which names both sizes: 4 MiB is 4096 KiB.
    auto w = small_udp_buffer_warning(4 * MiB, 16 * MiB);
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(w->starts_with(
        "vantoro: warning: small UDP socket buffers (send 4096 KiB, receive 16384 KiB). "))
        << *w;
    EXPECT_TRUE(w->ends_with("\n"));
    // A size that could not be read back counts as too small.
    auto unread = small_udp_buffer_warning(0, 8 * MiB);
    ASSERT_TRUE(unread.has_value());
    EXPECT_NE(unread->find("(send 0 KiB, receive 8192 KiB)"), std::string::npos);
}

TEST(SessionReport, SmallBufferWarningIsPrintedOnlyWithProgress) {
    constexpr int64_t MiB = 1024 * 1024;
    ::testing::internal::CaptureStderr();
    // Neither call may print: the first has small buffers but no progress display, the second has
    // progress but buffers that are large enough.
    warn_small_udp_buffers(4 * MiB, 16 * MiB, false);
    warn_small_udp_buffers(8 * MiB, 8 * MiB, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    // Reading the captured text ended the first capture, so this call is checked against a fresh
    // one.
    warn_small_udp_buffers(4 * MiB, 16 * MiB, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              *small_udp_buffer_warning(4 * MiB, 16 * MiB));
}

}  // namespace
}  // namespace vantoro::engine
