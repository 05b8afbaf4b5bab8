/*
 * Turns the result of a run into the figures and texts of a session report. A stream run goes
 * through fill_session_report, which names the protocol, copies the outcome and works out the
 * speed; the protocol and speed helpers also stand alone for other kinds of run. The UDP buffer
 * functions build on one another: the note holds the text, the warning makes it a line, and the
 * last one writes it to stderr.
 */
#include "vantoro/engine/report/session_report.hpp"

#include "debug.hpp"
#include "vantoro/engine/progress/line_format.hpp"
#include "vantoro/proto/stderr_line.hpp"
#include "vantoro/util/white_space.hpp"

namespace vantoro::engine {

std::string protocol_display_name(std::string_view code) {
    const std::string_view t = trim_white_space(code);
    std::string lower(t);
    for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    // UDP is matched in either case, but the TCP test below looks at the trimmed original, so "TCP
    // x4" keeps its " x4" while "tcp x4" yields the bare route name.
    if (lower.starts_with("udp")) return std::string(kUdpRouteName);
    if (t.starts_with("TCP")) return std::string(kTcpRouteName) + std::string(t.substr(3));
    return std::string(kTcpRouteName);
}

void record_protocol(SessionReport& report, std::string_view code) {
    report.protocol = std::string(code);
    report.protocol_name = protocol_display_name(code);
}

double average_mbps(uint64_t bytes, uint64_t resumed_bytes, double seconds) {
    // Written as a negation so that NaN gives 0 as well as zero and negative times.
    if (!(seconds > 0)) return 0;
    // Resumed bytes did not cross the network in this run: 150,000,000 bytes with 25,000,000
    // resumed in 10 s is 100 Mbit/s.
    const uint64_t moved = bytes > resumed_bytes ? bytes - resumed_bytes : 0;
    return static_cast<double>(moved) * 8.0 / seconds / 1'000'000.0;
}

std::string stream_label(uint64_t streams) {
    return "TCP x" + std::to_string(streams);
}

Result<StreamSendResult> fill_session_report(Result<StreamSendResult> run, std::string_view label,
                                             std::string_view peer_text, SessionReport& report) {
    // Protocol and peer are set before the error check, so a failed run's report still carries
    // them.
    record_protocol(report, label);
    report.peer = std::string(peer_text);
    if (!run) return run;
    report.stream_outcome = *run;
    report.bytes = run->bytes;
    report.resumed_bytes = run->resumed_bytes;
    report.seconds = run->seconds;
    report.mbps = average_mbps(run->bytes, run->resumed_bytes, run->seconds);
    report.blake3 = run->blake3;
    // An empty value means no comparison took place, which is kept apart from a comparison that
    // failed.
    if (run->verified.has_value()) {
        report.verified = *run->verified ? Verified::Equal : Verified::Different;
    } else {
        report.verified = Verified::NotCompared;
    }
    return run;
}

std::optional<std::string> small_udp_buffer_note(int64_t sndbuf_granted, int64_t rcvbuf_granted) {
    constexpr int64_t kWanted = int64_t{8} * 1024 * 1024;
    // Both buffers must reach 8 MiB; one small buffer is enough for the note, which then gives
    // both sizes.
    if (sndbuf_granted >= kWanted && rcvbuf_granted >= kWanted) return std::nullopt;
    // The kernel caps what a process may ask for at these two settings.
    return "warning: small UDP socket buffers (send " + std::to_string(sndbuf_granted / 1024) +
           " KiB, receive " + std::to_string(rcvbuf_granted / 1024) +
           " KiB). Linux caps them at net.core.wmem_max and net.core.rmem_max; raise both to "
           "8 MiB or more.";
}

std::optional<std::string> small_udp_buffer_warning(int64_t sndbuf_granted,
                                                    int64_t rcvbuf_granted) {
    auto note = small_udp_buffer_note(sndbuf_granted, rcvbuf_granted);
    if (!note) return std::nullopt;
    return note_line(*note);
}

void warn_small_udp_buffers(int64_t sndbuf_granted, int64_t rcvbuf_granted, bool progress) {
    if (!progress) return;
    if (auto line = small_udp_buffer_warning(sndbuf_granted, rcvbuf_granted))
        proto::write_stderr_line(*line);
}

}  // namespace vantoro::engine
