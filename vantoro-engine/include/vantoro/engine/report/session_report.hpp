#pragma once
// The summary a session leaves for its caller, and its text forms.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/engine/stream/send_result.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

struct SendOutcome;
struct ReceivedItem;

// The outcome of comparing the receiver's digest with ours.
enum class Verified : uint8_t { NotCompared, Equal, Different };

struct SessionReport {
    std::string protocol;       // "udp", or the stream label ("TCP x8")
    std::string protocol_name;  // shown form: "Vantoro (UDP)", "Vantoro (TCP) x8"
    std::string cc;             // rate controller of a lanes run
    std::string peer;           // "192.0.2.7:7000", "[2001:db8::5]:7000"
    // A copy of the lanes runner's outcome after a lanes run.
    std::shared_ptr<const SendOutcome> udp_outcome;
    std::optional<StreamSendResult> stream_outcome;
    // A copy of what the receiving lanes made of the item after a lanes receive.
    std::shared_ptr<const ReceivedItem> udp_received;
    uint64_t ip_packet_size = 0;  // lane 0's datagram size + 28
    uint64_t block_size = 0;      // lane 0's datagram size - 48
    uint64_t max_segments = 0;
    uint64_t bytes = 0;          // bytes the receiver holds at the end
    uint64_t resumed_bytes = 0;  // bytes it already held when it accepted
    double seconds = 0;
    double mbps = 0;  // average over the bytes actually moved
    uint64_t packets_sent = 0;
    uint64_t packets_resent = 0;
    double resent_ratio = 0;
    double loss_ratio = 0;
    double min_rtt_ms = 0;
    double mean_rtt_ms = 0;
    double cpu_seconds = 0;
    double behind_s = 0;
    uint64_t lanes = 0;
    int64_t sndbuf_granted = 0;
    int64_t rcvbuf_granted = 0;
    bool uso_refused = false;
    Verified verified = Verified::NotCompared;
    // The item's BLAKE3 as 64 lower-case hex digits, when this side computed it.
    std::optional<std::string> blake3;
};

// The display name of a transport code: "Vantoro (UDP)" for a code that
// starts with "udp" in any case, "Vantoro (TCP)" plus the rest of a code
// that starts with "TCP", and "Vantoro (TCP)" for anything else.
std::string protocol_display_name(std::string_view code);

// Sets `protocol` (the code as given) and `protocol_name`.
void record_protocol(SessionReport& report, std::string_view code);

// Average Mbit/s over the bytes actually moved (those already present at
// the receiver do not count); 0 when no time was measured.
double average_mbps(uint64_t bytes, uint64_t resumed_bytes, double seconds);

// The label of a stream transport: "TCP x" and the stream count.
std::string stream_label(uint64_t streams);

// Records a stream run: protocol and peer always; for a success also the
// figures of the result. Hands the run's outcome back unchanged.
Result<StreamSendResult> fill_session_report(Result<StreamSendResult> run, std::string_view label,
                                             std::string_view peer_text, SessionReport& report);

// The line that warns about UDP socket buffers granted below 8 MiB (sizes in
// bytes; 0 when a size could not be read back), with its line end; nothing
// when both are large enough.
std::optional<std::string> small_udp_buffer_warning(int64_t sndbuf_granted, int64_t rcvbuf_granted);
// The same without the "vantoro: " and the line feed, as a progress note.
std::optional<std::string> small_udp_buffer_note(int64_t sndbuf_granted, int64_t rcvbuf_granted);

// Prints that warning on standard error when `progress` is on and it is due.
void warn_small_udp_buffers(int64_t sndbuf_granted, int64_t rcvbuf_granted, bool progress);

}  // namespace vantoro::engine
