/*
 * Sends and receives sealed frames on one half of a stream. The header stays readable on the wire
 * because the reader needs the length before it can open the rest. Both sides count frames
 * separately, so frames must be opened in the order they were sealed.
 */
#include "vantoro/engine/stream/frame.hpp"

#include <algorithm>
#include <cstring>

#include "vantoro/engine/stream/pace.hpp"
#include "vantoro/proto/seal.hpp"
#include "vantoro/util/byte_order.hpp"

namespace vantoro::engine {
namespace {

// What a paced reader takes off its stream at a time.
constexpr size_t kPacedReadBytes = 65'536;

}  // namespace

// The buffer must already leave room for the header in front and the seal's bytes behind; it is
// overwritten with the sealed frame.
Result<void> write_frame(StreamHalf& writer, uint8_t type, uint64_t value,
                         std::span<uint8_t> buffer) {
    if (buffer.size() < kFrameOverhead || buffer.size() - kFrameOverhead > kMaxFramePayload) {
        return fail("frame too large for a stream");
    }
    buffer[0] = type;
    buffer[1] = buffer[2] = buffer[3] = 0;
    put_be(buffer.data() + 4, buffer.size() - kFrameOverhead, 4);
    put_be(buffer.data() + 8, value, 8);
    proto::seal_packet(writer.keys, writer.frame_counter, buffer, kFrameHeaderLen);
    writer.frame_counter += 1;
    if (auto w = writer.socket->write_all(buffer); !w) {
        return fail(std::move(w).error().context("stream closed while sending"));
    }
    return {};
}

Result<FrameHead> stream_read_frame(StreamHalf& reader, std::vector<uint8_t>& payload,
                                    ReadPace* pace) {
    uint8_t header[kFrameHeaderLen];
    if (auto r = reader.socket->read_exact(header); !r) {
        return fail(std::move(r).error().context("stream closed"));
    }
    // The length is checked before the resize, so a bad header cannot cause a huge allocation.
    const uint64_t len = get_be(header + 4, 4);
    if (len > kMaxFramePayload || header[1] != 0 || header[2] != 0 || header[3] != 0) {
        return fail("bad frame on stream");
    }
    payload.resize(kFrameOverhead + len);
    std::memcpy(payload.data(), header, kFrameHeaderLen);
    // Paced in pieces, every stream keeps moving a little at any limit, so
    // none of the sender's writes waits long enough to time out.
    const auto rest = std::span(payload).subspan(kFrameHeaderLen);
    // With pacing, 150,000 remaining bytes are read as 65,536, 65,536 and 18,928; without it, in
    // one read.
    const size_t piece = pace ? kPacedReadBytes : rest.size();
    for (size_t at = 0; at < rest.size(); at += piece) {
        const auto part = rest.subspan(at, std::min(piece, rest.size() - at));
        if (pace) pace->take(part.size());
        if (auto r = reader.socket->read_exact(part); !r)
            return fail(std::move(r).error().context("stream closed inside a frame"));
    }
    VT_TRY(proto::open_packet(reader.keys, reader.frame_counter, payload, kFrameHeaderLen));
    reader.frame_counter += 1;
    const FrameHead head{header[0], get_be(header + 8, 8)};
    // Opening works on the whole frame in one buffer; afterwards the header is cut from the front
    // and the seal's bytes from the end.
    payload.erase(payload.begin(), payload.begin() + kFrameHeaderLen);
    payload.resize(len);
    return head;
}

}  // namespace vantoro::engine
