/*
 * Runs the control message calls and the stream reader and writer threads against the two ends of
 * a connected link, one end playing the server. The writer tests feed filled frames through a
 * bounded channel and read the result back at the server end; the reader tests write raw frames at
 * the server end and collect the events the thread passes on. Channel closure drives the endings:
 * the writer finishes once its producers are gone, and draining events finishes once the reader
 * has dropped its sender. Tests that call a thread function directly therefore need channels roomy
 * enough for everything it sends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stream_link.hpp"
#include "support/eventually.hpp"
#include "vantoro/engine/stream/control.hpp"
#include "vantoro/engine/stream/frame.hpp"
#include "vantoro/engine/stream/stream_threads.hpp"

namespace vantoro::engine {
namespace {

using testing::Link;
using testing::make_link;

using testing::frame_buffer;

// Writes a raw frame of any type with the server's writing half.
void server_frame(Link& l, uint8_t type, uint64_t value, std::string_view payload) {
    // The payload is wrapped by frame_buffer before write_frame gets it. A failed assertion here
    // leaves only this helper; the calling test carries on.
    auto b = frame_buffer(payload);
    ASSERT_TRUE(write_frame(l.server.writer, type, value, b));
}

// Blocks until the channel is both empty and without senders, so it returns only after the reader
// thread has let go of its sender. A reader that never ends would hang the test here.
std::vector<StreamEvent> drain(Receiver<StreamEvent>& rx) {
    std::vector<StreamEvent> out;
    while (auto e = rx.recv()) out.push_back(std::move(*e));
    return out;
}

TEST(StreamControl, SendAndReadSkippingUnknownKinds) {
    Link l = make_link();
    const proto::Msg accept = proto::msg::Accept{0, 268'435'456, {{0, 3}, {7, 9}}};
    ASSERT_TRUE(send_control(l.server.writer, accept));
    // A control message of N JSON bytes is a frame of N + 32 bytes.
    EXPECT_EQ(l.server.writer.frame_counter, 1u);
    // The unknown kind sits between two known messages, so the second read below has to pass over
    // it to reach the close message.
    server_frame(l, 3, 0, R"({"t":"future_kind","x":1})");
    ASSERT_TRUE(send_control(l.server.writer, proto::msg::Close{true, std::nullopt, true}));

    auto first = read_control(l.client.reader);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(*first, accept);
    auto second = read_control(l.client.reader);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_TRUE(std::holds_alternative<proto::msg::Close>(*second));
}

// A known kind with a field of the wrong type is an error, unlike an unknown kind, which is
// skipped. Frames of types other than control are refused too, whether the type is a data frame's
// or an unexpected one.
TEST(StreamControl, Refusals) {
    {
        Link l = make_link();
        server_frame(l, 7, 0, "");
        auto r = read_control(l.client.reader);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "unexpected frame type 7 while waiting for a control message");
    }
    {
        Link l = make_link();
        server_frame(l, 1, 0, "data");
        auto r = read_control(l.client.reader);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "unexpected frame type 1 while waiting for a control message");
    }
    {
        Link l = make_link();
        server_frame(l, 3, 0, R"({"t":"accept","file_id":"zero"})");
        auto r = read_control(l.client.reader);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "bad control message");
        // At least two links means the cause is kept beneath the outer message instead of being
        // replaced by it.
        EXPECT_GE(r.error().links().size(), 2u);
    }
}

TEST(StreamWriterThread, DataFramesThenTheEndFrame) {
    Link l = make_link(1);
    auto [filled_tx, filled_rx] = bounded_channel<FilledFrame>(4);
    // Room for one buffer although two are written, and nobody receives until the writer is done.
    // The writer must drop the buffer that does not fit, because waiting for room would hang the
    // join below.
    auto [emptied_tx, emptied_rx] = bounded_channel<std::vector<uint8_t>>(1);
    std::thread writer([&, rx = std::move(filled_rx), tx = std::move(emptied_tx)]() mutable {
        auto result =
            stream_writer_thread(std::move(l.client.writer), std::move(rx), std::move(tx));
        ASSERT_TRUE(result.carried) << result.carried.error().to_string();
        EXPECT_EQ(*result.carried, 9u);
        // Two data frames and the end frame make three, while the carried total counts payload
        // only: 5 + 4 = 9.
        EXPECT_EQ(result.half.frame_counter, 3u);
    });
    // A reused buffer may be longer than the frame it carries.
    auto a = frame_buffer("hello");
    a.resize(a.size() + 100);
    // The length covers the five payload bytes and the overhead, not the 100 spare bytes behind
    // them. Reading back exactly "hello" shows that the length, not the buffer's size, decides
    // what is sent.
    filled_tx.send({std::move(a), 5 + kFrameOverhead, 0});
    filled_tx.send({frame_buffer("four"), 4 + kFrameOverhead, 5});
    filled_tx.reset();  // every producer gone: the stream ends
    writer.join();

    std::vector<uint8_t> payload;
    auto f1 = stream_read_frame(l.server.reader, payload);
    ASSERT_TRUE(f1);
    EXPECT_EQ(f1->type, 1);
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "hello");
    auto f2 = stream_read_frame(l.server.reader, payload);
    ASSERT_TRUE(f2);
    // The second frame's value is its offset, 5, just after the five bytes of the first. The end
    // frame then carries the total, 9.
    EXPECT_EQ(f2->value, 5u);
    auto end = stream_read_frame(l.server.reader, payload);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->type, 2);
    EXPECT_EQ(end->value, 9u);
    // Written buffers come back for reuse as far as the channel takes them.
    EXPECT_EQ(emptied_rx.size(), 1u);
}

TEST(StreamWriterThread, InputClosedAtOnceWritesOnlyAnEndFrame) {
    Link l = make_link();
    auto [filled_tx, filled_rx] = bounded_channel<FilledFrame>(1);
    auto [emptied_tx, emptied_rx] = bounded_channel<std::vector<uint8_t>>(1);
    // Dropped before the call, since the writer runs on this very thread and nobody could close
    // its input later.
    filled_tx.reset();
    auto result = stream_writer_thread(std::move(l.client.writer), std::move(filled_rx),
                                       std::move(emptied_tx));
    ASSERT_TRUE(result.carried);
    EXPECT_EQ(*result.carried, 0u);
    std::vector<uint8_t> payload;
    auto end = stream_read_frame(l.server.reader, payload);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->type, 2);
    EXPECT_EQ(end->value, 0u);
}

TEST(StreamWriterThread, WriteErrorEndsTheThread) {
    Link l = make_link();
    // The peer is gone before the first write, so the queued frame meets a closed stream and the
    // failure comes back in the result.
    testing::close_server(l);
    auto [filled_tx, filled_rx] = bounded_channel<FilledFrame>(2);
    auto [emptied_tx, emptied_rx] = bounded_channel<std::vector<uint8_t>>(2);
    filled_tx.send({frame_buffer("x"), 1 + kFrameOverhead, 0});
    filled_tx.reset();
    auto result = stream_writer_thread(std::move(l.client.writer), std::move(filled_rx),
                                       std::move(emptied_tx));
    ASSERT_FALSE(result.carried);
    EXPECT_EQ(result.carried.error().message(), "stream closed while sending");
}

TEST(StreamReaderThread, EventsInFrameOrder) {
    Link l = make_link();
    server_frame(l, 1, 100, "abc");
    ASSERT_TRUE(send_control(l.server.writer, proto::msg::Eof{1, 3}));
    server_frame(l, 3, 0, R"({"t":"future_kind"})");  // skipped
    server_frame(l, 2, 3, "");
    // Stream 0 goes on with control messages after its end frame.
    ASSERT_TRUE(send_control(l.server.writer, proto::msg::Close{true, std::nullopt, true}));
    testing::close_server(l);  // then the connection closes: a failure on stream 0

    auto [tx, rx] = bounded_channel<StreamEvent>(1);  // the reader waits while it is full
    // Needs a thread of its own: with room for one event, the reader would block on the second
    // before anything here could drain it.
    std::thread reader(stream_reader_thread, std::move(tx), std::move(l.client.reader), 0);
    auto events = drain(rx);
    reader.join();
    // Five frames and the closing make six happenings; the unknown control kind yields no event,
    // which leaves five.
    ASSERT_EQ(events.size(), 5u);
    const auto& data = std::get<StreamData>(events[0].what);
    EXPECT_EQ(data.offset, 100u);
    EXPECT_EQ(std::string(data.payload.begin(), data.payload.end()), "abc");
    EXPECT_TRUE(std::holds_alternative<proto::msg::Eof>(std::get<proto::Msg>(events[1].what)));
    EXPECT_EQ(std::get<StreamEnd>(events[2].what).value, 3u);
    EXPECT_TRUE(std::holds_alternative<proto::msg::Close>(std::get<proto::Msg>(events[3].what)));
    EXPECT_TRUE(
        std::get<StreamFailed>(events[4].what).error.to_string().starts_with("stream closed: "));
}

TEST(StreamReaderThread, LaterStreamEndsQuietlyAfterItsEndFrame) {
    Link l = make_link(2);
    server_frame(l, 1, 0, "abc");
    server_frame(l, 2, 3, "");
    testing::close_server(l);
    auto [tx, rx] = bounded_channel<StreamEvent>(8);
    stream_reader_thread(std::move(tx), std::move(l.client.reader), 2);
    auto events = drain(rx);
    // Just the data and the end. The same closing on stream 0 adds a failure event, because that
    // stream still expects control messages after its end frame.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].stream, 2);
    EXPECT_EQ(std::get<StreamEnd>(events[1].what).value, 3u);
}

TEST(StreamReaderThread, FailedEvents) {
    struct Case {
        // Any non-zero value sends an end frame first; the number itself is not used.
        uint8_t type_after_end;  // 0: none
        uint8_t type;
        std::string payload;
        std::string text;
    };
    const Case cases[] = {
        {0, 7, "", "unexpected frame type 7"},
        {0, 3, R"({"t":"accept"})", "bad control message"},
        {0, 3, "not json", "bad control message"},
        {2, 1, "late", "unexpected frame type 1"},
        {2, 2, "", "unexpected frame type 2"},
    };
    for (const auto& c : cases) {
        Link l = make_link();
        if (c.type_after_end) server_frame(l, 2, 0, "");
        server_frame(l, c.type, 0, c.payload);
        // Follows the offending frame to show that the reader stops at its first failure: this one
        // must add no event.
        server_frame(l, 1, 0, "never delivered");
        auto [tx, rx] = bounded_channel<StreamEvent>(8);
        stream_reader_thread(std::move(tx), std::move(l.client.reader), 0);
        auto events = drain(rx);
        ASSERT_FALSE(events.empty());
        // The failure must be the last event. get_if gives null for another kind, so the assertion
        // can name the case instead of an exception ending the test.
        const auto* failed = std::get_if<StreamFailed>(&events.back().what);
        ASSERT_NE(failed, nullptr) << c.text;
        EXPECT_EQ(failed->error.to_string(), c.text);
        EXPECT_EQ(events.size(), c.type_after_end ? 2u : 1u) << c.text;
    }
}

// A read the system refused reaches the stage with its system code, so the
// retry rules can still tell what it was.
TEST(StreamReaderThread, AFailedReadArrivesWithItsKind) {
    Link l = make_link();
    // The server end closes with bytes it never read: the client's read is reset.
    auto b = frame_buffer("never read");
    ASSERT_TRUE(write_frame(l.client.writer, 1, 0, b));
    // Must come after the write above. Without unread bytes the close would be an orderly end of
    // stream, with no system code to check.
    testing::close_server(l);
    auto [tx, rx] = bounded_channel<StreamEvent>(4);
    stream_reader_thread(std::move(tx), std::move(l.client.reader), 0);
    auto events = drain(rx);
    ASSERT_EQ(events.size(), 1u);
    const auto* failed = std::get_if<StreamFailed>(&events[0].what);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.os_code(), ECONNRESET) << failed->error.to_string();
}

TEST(StreamReaderThread, EndsWhenNobodyTakesEvents) {
    Link l = make_link();
    server_frame(l, 1, 0, "abc");
    auto [tx, rx] = bounded_channel<StreamEvent>(1);
    // Gone before the reader starts, so the very first event already finds no receiver.
    rx.reset();
    // Returns instead of waiting for a frame that never comes.
    std::atomic<bool> ended{false};
    std::thread reader([&, tx = std::move(tx)]() mutable {
        stream_reader_thread(std::move(tx), l.client.reader, 0);
        ended = true;
    });
    const bool in_time = test_time::eventually([&] { return ended.load(); });
    // Frees a reader that is still waiting for a frame, so that the join returns and the test
    // fails with a message instead of hanging.
    if (!in_time) shutdown_transport({l.client.writer}, {l.client.socket, nullptr});
    reader.join();
    EXPECT_TRUE(in_time) << "the reader waited on after its events' receiver was gone";
}

TEST(StreamTransport, ShutdownEndsABlockedReader) {
    Link l = make_link();
    auto [tx, rx] = bounded_channel<StreamEvent>(4);
    std::thread reader(stream_reader_thread, std::move(tx), l.client.reader, 0);
    set_stream_timeouts({l.client.socket, nullptr});
    // Nothing waits for the reader to reach its read, so the shutdown may come before or during
    // it. Either way one failure event must follow, and draining ends only because the reader
    // does.
    shutdown_transport({l.client.writer}, {l.client.socket, nullptr});
    auto events = drain(rx);
    reader.join();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<StreamFailed>(events[0].what));
}

}  // namespace
}  // namespace vantoro::engine
