#pragma once
// The sender's end-of-file check on stream 0, once every chunk is written:
// Eof out, the receiver's Done in, the comparison, our Close out and the
// receiver's Close in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/engine/progress/observer.hpp"
#include "vantoro/engine/stream/handshake.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// What this run sent and what the receiver held before it.
struct SentItem {
    uint64_t chunks = 0;
    uint64_t bytes = 0;
    uint64_t resumed_bytes = 0;
    std::optional<std::string> blake3;  // ours, when the source hashed
};

struct CheckedItem {
    uint64_t bytes = 0;            // sent + resumed, confirmed by the receiver
    uint64_t done_at_ns = 0;       // when the receiver's Done arrived
    std::optional<bool> verified;  // true when both sides had a digest
};

// The receiver's report as a peer error: "receiver: " and its text with its
// local paths removed.
Error receiver_error(std::string_view text);

// Runs the check; `progress` learns the item finished once Done has arrived,
// at that time on `clock`.
Result<CheckedItem> check_sent_item(StreamHalf& reader, StreamHalf& writer, const SentItem& sent,
                                    ProgressObserver& progress, Clock& clock);

}  // namespace vantoro::engine
