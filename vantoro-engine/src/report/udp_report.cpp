/*
 * Copies the figures of a UDP lanes run into the session report. The transport part reads lane 0
 * alone and needs no outcome, while the send part takes the finished outcome and derives speed and
 * ratios from it. The buffer warning goes to the progress observer instead of stderr.
 */
#include "report/udp_report.hpp"

namespace vantoro::engine {
namespace {

// IPv4 and UDP headers; added for IPv6 peers too.
constexpr uint64_t kIpUdpHeaders = 28;
// Lane packet overhead: header, data-packet fields and tag.
constexpr uint64_t kLanePacketOverhead = 48;

double ratio(uint64_t part, uint64_t whole) {
    // Nothing sent gives 0 instead of a division by zero.
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

void fill_udp_report(SessionReport& report, const LaneConn& lane0) {
    record_protocol(report, "udp");
    report.peer = lane0.peer_addr.to_string();
    // A 1452-byte datagram is reported as a 1480-byte IP packet with 1404-byte blocks.
    report.ip_packet_size = lane0.datagram_size + kIpUdpHeaders;
    report.block_size =
        lane0.datagram_size > kLanePacketOverhead ? lane0.datagram_size - kLanePacketOverhead : 0;
    report.max_segments = lane0.socket.max_segments;
    report.sndbuf_granted = lane0.socket.sndbuf_granted;
    report.rcvbuf_granted = lane0.socket.rcvbuf_granted;
    report.uso_refused = lane0.socket.uso_refused;
}

void record_send_outcome(SessionReport& report, const SendOutcome& o) {
    report.cc = "tarnel";
    report.bytes = o.bytes_done;
    report.resumed_bytes = o.resumed_bytes;
    report.seconds = o.seconds;
    report.mbps = average_mbps(o.bytes_done, o.resumed_bytes, o.seconds);
    report.packets_sent = o.sent;
    report.packets_resent = o.resent;
    report.resent_ratio = ratio(o.resent, o.sent);
    // Packets declared lost but acknowledged later are taken off: 10 lost, 4 of them spurious, out
    // of 600 sent is 0.01. The comparison keeps the unsigned difference from wrapping.
    report.loss_ratio = ratio(o.lost > o.spurious ? o.lost - o.spurious : 0, o.sent);
    report.min_rtt_ms = o.min_rtt_ms;
    report.mean_rtt_ms = o.mean_rtt_ms;
    report.behind_s = o.behind_s;
    report.lanes = o.lanes;
    report.verified = o.verified;
    report.blake3 = o.source_hash;
    // The report owns its own copy, so it does not depend on the caller's outcome staying alive.
    report.udp_outcome = std::make_shared<const SendOutcome>(o);
}

void warn_small_udp_buffers(const LaneConn& lane0, ProgressObserver& progress) {
    if (auto note = small_udp_buffer_note(lane0.socket.sndbuf_granted, lane0.socket.rcvbuf_granted))
        progress.noted(*note);
}

}  // namespace vantoro::engine
