/*
 * Settles with the receiver whether the item arrived whole, after the data has been written.
 * check_sent_item sends Eof, waits for Done, compares byte count and BLAKE3 hash, and sends a
 * Close with the verdict. Only after a good verdict does it wait for the receiver's own Close, and
 * success is returned only when that one is ok too. The steps answer one another on the wire, so
 * their order is fixed.
 */
#include "stream/send_check.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "debug.hpp"
#include "stream/msg_text.hpp"
#include "util/check_failed.hpp"
#include "vantoro/engine/stream/control.hpp"
#include "vantoro/engine/stream/frame.hpp"
#include "vantoro/proto/peer_error.hpp"
#include "vantoro/util/clock.hpp"

namespace vantoro::engine {
namespace {

namespace msg = proto::msg;

// Reads control messages until the receiver's Done; its Error ends the wait,
// anything else (progress notes) is passed over.
Result<msg::Done> await_done(StreamHalf& reader) {
    for (;;) {
        proto::Msg m = VT_TRY(read_control(reader));
        if (auto* done = std::get_if<msg::Done>(&m)) return std::move(*done);
        if (auto* error = std::get_if<msg::Error>(&m)) return fail(receiver_error(error->msg));
    }
}

// Waits for the receiver's own Close, which says the item is saved.
Result<void> await_receiver_close(StreamHalf& reader) {
    constexpr const char* kGone =
        "the receiver closed the connection without confirming that the file was saved";
    std::vector<uint8_t> payload;
    // Stricter than the wait for Done: a message of a known kind ends this loop whatever it is,
    // and only an ok Close ends it well. A Close that is not ok falls through to the last return.
    for (;;) {
        auto head = stream_read_frame(reader, payload);
        if (!head) {
            // The read error goes to the debug log only; the caller gets the plain sentence, since
            // a lost connection here leaves it open whether the file was saved.
            debug_line("stream: waiting for the receiver's close: " + head.error().to_string());
            return fail(kGone);
        }
        if (head->type != static_cast<uint8_t>(FrameType::Control)) return fail(kGone);
        const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
        auto decoded = proto::decode_msg(text);
        if (!decoded) return fail("the receiver did not confirm the copy");
        if (!*decoded) continue;  // a kind this program does not know
        const proto::Msg& m = **decoded;
        if (auto* close = std::get_if<msg::Close>(&m); close && close->ok) return {};
        if (auto* error = std::get_if<msg::Error>(&m)) return fail(receiver_error(error->msg));
        return fail("the receiver did not confirm the copy: " + msg_debug_text(m));
    }
}

}  // namespace

Error receiver_error(std::string_view text) {
    return Error::peer("receiver: " + proto::scrub_paths(text));
}

Result<CheckedItem> check_sent_item(StreamHalf& reader, StreamHalf& writer, const SentItem& sent,
                                    ProgressObserver& progress, Clock& clock) {
    VT_TRY(send_control(writer, msg::Eof{sent.chunks, sent.bytes}));
    const msg::Done done = VT_TRY(await_done(reader));

    CheckedItem checked;
    // Taken before the closing exchange, so the wait for the receiver's Close does not count in
    // the transfer time.
    checked.done_at_ns = clock.now_ns();
    // Done reports the whole item, so held bytes are added: 600 sent and 400 resumed must come
    // back as 1000.
    checked.bytes = sent.bytes + sent.resumed_bytes;
    progress.item_finished(checked.bytes, checked.done_at_ns);

    if (done.bytes != checked.bytes) {
        // The receiver is told why before the error is returned. If this send fails, its error is
        // returned instead of the mismatch.
        VT_TRY(send_control(writer, msg::Close{false, "byte count differs", false}));
        return fail("receiver has " + std::to_string(done.bytes) + " bytes, expected " +
                    std::to_string(checked.bytes));
    }
    // A hash missing on either side is no failure. The copy then rests on the byte count alone,
    // the Close carries false as its last field, and verified stays unset.
    const bool both_hashed = sent.blake3 && done.blake3;
    if (both_hashed && *sent.blake3 != *done.blake3) {
        VT_TRY(send_control(writer, msg::Close{false, "BLAKE3 mismatch", false}));
        return fail(
            CheckFailed("the file check failed: the receiver's BLAKE3 hash differs from ours"));
    }
    VT_TRY(send_control(writer, msg::Close{true, std::nullopt, both_hashed}));
    VT_TRY(await_receiver_close(reader));
    if (both_hashed) checked.verified = true;
    return checked;
}

}  // namespace vantoro::engine
