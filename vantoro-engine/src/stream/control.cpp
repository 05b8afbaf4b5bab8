/*
 * Carries one control message per sealed frame, as JSON text, with a frame value of 0. Sending
 * lays the text out inside a buffer sized for the whole frame, and reading loops until a frame
 * yields a message.
 */
#include "vantoro/engine/stream/control.hpp"

#include <cstring>
#include <vector>

#include "vantoro/engine/stream/frame.hpp"

namespace vantoro::engine {

Result<void> send_control(StreamHalf& writer, const proto::Msg& message) {
    const std::string json = proto::msg_to_json(message);
    // The text goes after a zeroed header; write_frame fills the header and seals in place, so no
    // second copy is needed.
    std::vector<uint8_t> buffer(json.size() + kFrameOverhead, 0);
    std::memcpy(buffer.data() + kFrameHeaderLen, json.data(), json.size());
    return write_frame(writer, static_cast<uint8_t>(FrameType::Control), 0, buffer);
}

Result<proto::Msg> read_control(StreamHalf& reader) {
    std::vector<uint8_t> payload;
    for (;;) {
        const FrameHead head = VT_TRY(stream_read_frame(reader, payload));
        if (head.type != static_cast<uint8_t>(FrameType::Control)) {
            return fail("unexpected frame type " + std::to_string(head.type) +
                        " while waiting for a control message");
        }
        const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
        auto decoded = proto::decode_msg(text);
        if (!decoded) return fail(std::move(decoded).error().context("bad control message"));
        // A decode can succeed without a message; that frame is skipped and the next one read.
        if (*decoded) return std::move(**decoded);
    }
}

}  // namespace vantoro::engine
