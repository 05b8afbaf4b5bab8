#pragma once
// Sealed frames on a TCP stream. A frame is a 16-byte clear header (type,
// three zero bytes, the payload length as big-endian u32, a big-endian u64
// value), the encrypted payload and a 16-byte tag; the header is the
// associated data and the half's frame counter the packet number.

#include <cstdint>
#include <span>
#include <vector>

#include "vantoro/engine/stream/handshake.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

enum class FrameType : uint8_t { Data = 1, End = 2, Control = 3 };

inline constexpr size_t kFrameHeaderLen = 16;
inline constexpr size_t kFrameTagLen = 16;
inline constexpr size_t kFrameOverhead = kFrameHeaderLen + kFrameTagLen;
// 65,536 above the 1,048,064-byte data chunks of the stream sender.
inline constexpr uint32_t kMaxFramePayload = 1'113'600;

// Seals and writes one frame. `buffer` holds 16 free bytes, the payload and
// 16 free bytes (at least 32 bytes in all). The counter moves on also when
// the write fails.
Result<void> write_frame(StreamHalf& writer, uint8_t type, uint64_t value,
                         std::span<uint8_t> buffer);

struct FrameHead {
    uint8_t type = 0;
    uint64_t value = 0;
};

class ReadPace;

// Reads and opens the next frame; `payload` holds exactly its payload
// afterwards. The type is not checked here. With a pace, the payload is read
// piece by piece, each when the pace allows it.
Result<FrameHead> stream_read_frame(StreamHalf& reader, std::vector<uint8_t>& payload,
                                    ReadPace* pace = nullptr);

}  // namespace vantoro::engine
