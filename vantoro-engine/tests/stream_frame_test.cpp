/*
 * Checks the framing of one encrypted stream over local socket pairs: how sealed frames lie on the
 * wire, and what a reader refuses. The two ends of a link hold matching keys and stay in step
 * through a frame counter per direction. The tests with bad bytes take a frame off the raw
 * descriptor, change, cut or reorder it, and feed it to a copy of the server's reader on a fresh
 * socket pair.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stream_link.hpp"
#include "vantoro/engine/stream/frame.hpp"

namespace vantoro::engine {
namespace {

using testing::Link;
using testing::make_link;

using testing::frame_buffer;

// One recv on a stream socket may return fewer bytes than asked for, hence the loop. On end of
// stream or an error it returns just the bytes it got, so a caller that needs them all checks the
// size.
std::vector<uint8_t> read_raw(int fd, size_t len) {
    std::vector<uint8_t> out(len);
    size_t got = 0;
    while (got < len) {
        const ssize_t n = ::recv(fd, out.data() + got, len - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

void write_raw(int fd, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

TEST(StreamFrame, FramesCarryTypeValueAndPayloadInOrder) {
    Link l = make_link(3);
    auto data = frame_buffer("item bytes");
    ASSERT_TRUE(write_frame(l.client.writer, 1, 1'048'064, data));
    auto control = frame_buffer(R"({"t":"eof","bytes":10})");
    ASSERT_TRUE(write_frame(l.client.writer, 3, 0, control));
    auto end = frame_buffer("");
    ASSERT_TRUE(write_frame(l.client.writer, 2, 10, end));
    // The end frame has no payload but still takes a number, so both counters reach 3.
    EXPECT_EQ(l.client.writer.frame_counter, 3u);

    std::vector<uint8_t> payload;
    auto a = stream_read_frame(l.server.reader, payload);
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_EQ(a->type, 1);
    EXPECT_EQ(a->value, 1'048'064u);
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "item bytes");
    auto b = stream_read_frame(l.server.reader, payload);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->type, 3);
    EXPECT_EQ(b->value, 0u);
    EXPECT_EQ(std::string(payload.begin(), payload.end()), R"({"t":"eof","bytes":10})");
    auto c = stream_read_frame(l.server.reader, payload);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->type, 2);
    EXPECT_EQ(c->value, 10u);
    // The vector is reused from the previous read, so this also shows that an empty frame clears
    // the control text left in it.
    EXPECT_TRUE(payload.empty());
    EXPECT_EQ(l.server.reader.frame_counter, 3u);

    // The other direction has keys of its own.
    auto back = frame_buffer("answer");
    ASSERT_TRUE(write_frame(l.server.writer, 3, 0, back));
    auto d = stream_read_frame(l.client.reader, payload);
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "answer");
}

TEST(StreamFrame, WireLayout) {
    Link l = make_link();
    const std::string json = R"({"t":"close","ok":true})";
    auto control = frame_buffer(json);
    ASSERT_TRUE(write_frame(l.client.writer, 3, 0, control));
    const auto raw = read_raw(l.server_fd, json.size() + 32);
    ASSERT_EQ(raw.size(), json.size() + 32);
    EXPECT_EQ(raw[0], 3);
    EXPECT_EQ(raw[1] | raw[2] | raw[3], 0);
    // The length is big-endian and counts the payload alone, without the 16-byte header and
    // 16-byte tag: bytes 4 to 7 are 0, 0, 0, 23 here, not 55.
    EXPECT_EQ((raw[4] << 24) | (raw[5] << 16) | (raw[6] << 8) | raw[7],
              static_cast<int>(json.size()));
    for (int i = 8; i < 16; ++i) EXPECT_EQ(raw[i], 0);
    // The payload travels encrypted.
    EXPECT_EQ(std::string(raw.begin() + 16, raw.begin() + 16 + json.size()).find("close"),
              std::string::npos);

    // An end frame is a header with length 0 and the tag.
    auto end = frame_buffer("");
    ASSERT_TRUE(write_frame(l.client.writer, 2, 77, end));
    const auto raw_end = read_raw(l.server_fd, 32);
    ASSERT_EQ(raw_end.size(), 32u);
    EXPECT_EQ(raw_end[7], 0);
    // The value fills bytes 8 to 15, also big-endian, so a small number such as 77 shows in the
    // last one.
    EXPECT_EQ(raw_end[15], 77);
}

TEST(StreamFrame, LargestPayloadIsRead) {
    Link l = make_link();
    std::vector<uint8_t> big(kMaxFramePayload + kFrameOverhead, 0x5A);
    // The write runs on its own thread because a frame this large may not fit in the socket's
    // buffers, and it would then wait for a reader that has not started.
    std::thread writer([&] { EXPECT_TRUE(write_frame(l.client.writer, 1, 42, big)); });
    std::vector<uint8_t> payload;
    auto r = stream_read_frame(l.server.reader, payload);
    // Join before an assertion can leave the test: destroying a thread that is still joinable ends
    // the whole program.
    writer.join();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(payload.size(), kMaxFramePayload);
    EXPECT_EQ(payload.back(), 0x5A);
    // One byte more is refused before it is written.
    std::vector<uint8_t> too_big(kMaxFramePayload + 1 + kFrameOverhead);
    EXPECT_FALSE(write_frame(l.client.writer, 1, 0, too_big).has_value());
}

TEST(StreamFrame, BadHeadersAndTampering) {
    struct Case {
        const char* what;
        size_t byte;    // byte of an honest 20-byte-payload frame to change
        uint8_t value;  // XORed in, or for the length field the byte written
        bool set;
        const char* error;
    };
    // The first two errors come from the header check, ahead of the tag check; the others show
    // that the tag covers type, value and payload. The payload starts at byte 16, so byte 20 is
    // its fifth, and the tag's last byte is 20 + 16 + 15 = 51 of a 52-byte frame.
    const Case cases[] = {
        {"length 1,113,601", 5, 0x10, true, "bad frame on stream"},
        {"reserved byte 2", 2, 0x01, false, "bad frame on stream"},
        {"type byte", 0, 0x04, false, "packet failed the tamper check"},
        {"value", 15, 0x01, false, "packet failed the tamper check"},
        {"payload", 20, 0x80, false, "packet failed the tamper check"},
        {"tag", 20 + 16 + 15, 0x01, false, "packet failed the tamper check"},
    };
    for (const auto& c : cases) {
        Link l = make_link();
        auto buf = frame_buffer("twenty bytes of data");
        ASSERT_TRUE(write_frame(l.client.writer, 1, 1, buf));
        auto raw = read_raw(l.server_fd, buf.size());
        if (c.set) {
            // 1,113,601 = 0x10FE01
            raw[4] = 0;
            raw[5] = 0x10;
            raw[6] = 0xFE;
            raw[7] = 0x01;
        } else {
            raw[c.byte] ^= c.value;
        }
        // Give the reader the client's view: it reads what the server end writes.
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The copy keeps the server's keys and its counter at 0; only the socket is exchanged,
        // because read_raw already took the bytes off the first one.
        StreamHalf reader = l.server.reader;
        reader.socket = std::make_shared<StreamSocket>(fds[0]);
        write_raw(fds[1], raw);
        std::vector<uint8_t> payload;
        // The far end is still open during this read, so a reader that accepted the oversized
        // length would wait for a million bytes that never come. It has to refuse on the header
        // alone.
        auto r = stream_read_frame(reader, payload);
        ::close(fds[1]);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().to_string(), c.error) << c.what;
        EXPECT_EQ(reader.frame_counter, 0u) << c.what;  // a failed open does not count
    }
}

TEST(StreamFrame, FramesOutOfCounterOrderFail) {
    Link l = make_link();
    auto first = frame_buffer("one");
    auto second = frame_buffer("two");
    ASSERT_TRUE(write_frame(l.client.writer, 1, 0, first));
    ASSERT_TRUE(write_frame(l.client.writer, 1, 3, second));
    const auto raw = read_raw(l.server_fd, 2 * (3 + kFrameOverhead));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    StreamHalf reader = l.server.reader;
    reader.socket = std::make_shared<StreamSocket>(fds[0]);
    // The second frame alone, replayed where the first belongs.
    write_raw(fds[1], std::vector<uint8_t>(raw.begin() + 3 + kFrameOverhead, raw.end()));
    std::vector<uint8_t> payload;
    // The reader is at number 0, but this frame was sealed as number 1. The header carries no
    // counter, so the mismatch shows only as a failed tag.
    auto r = stream_read_frame(reader, payload);
    ::close(fds[1]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "packet failed the tamper check");
}

TEST(StreamFrame, ClosedStreams) {
    {
        // Closed before a header.
        Link l = make_link();
        ::shutdown(l.server_fd, SHUT_WR);
        std::vector<uint8_t> payload;
        auto r = stream_read_frame(l.client.reader, payload);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "stream closed");
        EXPECT_EQ(r.error().links().size(), 2u);
    }
    {
        // Closed inside a frame: the header and part of the payload came.
        Link l = make_link();
        auto buf = frame_buffer("a payload cut short");
        ASSERT_TRUE(write_frame(l.client.writer, 1, 0, buf));
        auto bytes = read_raw(l.server_fd, buf.size());
        // Twenty bytes are the whole header and four of the 19 payload bytes, so the reader knows
        // that more should follow when the stream ends.
        bytes.resize(20);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        write_raw(fds[1], bytes);
        ::shutdown(fds[1], SHUT_WR);
        StreamHalf reader = l.server.reader;
        reader.socket = std::make_shared<StreamSocket>(fds[0]);
        std::vector<uint8_t> payload;
        auto r = stream_read_frame(reader, payload);
        ::close(fds[1]);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "stream closed inside a frame");
    }
    {
        // Writing to a stream the other side closed.
        Link l = make_link();
        // The link's three references to the server's socket are dropped together; while one
        // remained, the connection would stay open.
        testing::close_server(l);
        auto buf = frame_buffer("lost");
        auto w = write_frame(l.client.writer, 1, 0, buf);
        ASSERT_FALSE(w.has_value());
        EXPECT_EQ(w.error().message(), "stream closed while sending");
        EXPECT_NE(w.error().os_code(), 0);
        EXPECT_EQ(l.client.writer.frame_counter, 1u);  // counted although the write failed
    }
}

}  // namespace
}  // namespace vantoro::engine
