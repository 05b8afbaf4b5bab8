#pragma once
// Control messages on a stream: one message's JSON in one sealed control
// frame.

#include "vantoro/engine/stream/handshake.hpp"
#include "vantoro/proto/msg.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// Sends `message` in one control frame.
Result<void> send_control(StreamHalf& writer, const proto::Msg& message);

// The next control message on the stream, passing over messages of a kind
// this program does not know. Any other frame type is an error.
Result<proto::Msg> read_control(StreamHalf& reader);

}  // namespace vantoro::engine
