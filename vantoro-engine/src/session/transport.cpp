/*
 * Connects a session to its far end over UDP lanes or TCP streams. connect_target hands a target's
 * addresses, secret and ids to choose_transport, which obeys a forced transport or else tries UDP
 * first and TCP after it. TCP connections are opened in parallel, then tuned, and then taken
 * through a handshake together. A failure on the way out of connect_target carries a mark, by
 * which callers can tell that no transport was set up.
 */
#include "vantoro/engine/session/transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "debug.hpp"
#include "vantoro/engine/progress/line_format.hpp"
#include "vantoro/engine/report/session_report.hpp"
#include "vantoro/engine/stream/connect.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::engine {
namespace {

const std::string kUdpName(kUdpRouteName);
const std::string kTcpName(kTcpRouteName);

// A note for the session's observer: by default one "vantoro: " line on
// standard error when the session asks for notes.
void note(const XferOptions& options, const std::string& text) {
    progress_observer(options.progress, options.observer)->noted(text);
}

// Without this option small writes may be held back until earlier data is acknowledged. A failure
// here ends the connect, unlike a congestion control that the system refuses.
Result<void> set_no_delay(const StreamSocket& socket) {
    const int on = 1;
    if (::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        return fail_os(errno);
    return {};
}

// Asks for the session's congestion control on a stream. A system that does
// not have it, or does not let us pick it, keeps its default: no error.
void ask_congestion_control(const StreamSocket& socket, std::string_view name) {
    // An empty name leaves the system's default in place. The length is passed along below because
    // a view need not end in a null byte.
    if (name.empty()) return;
    (void)::setsockopt(socket.fd(), IPPROTO_TCP, TCP_CONGESTION, name.data(),
                       static_cast<socklen_t>(name.size()));
}

Result<Transport> streams_form(const SocketAddress& tcp_peer, const proto::Secret& secret,
                               const XferOptions& options, uint32_t session_id, SocketWaits& waits,
                               Clock& clock) {
    auto connected = VT_TRY(connect_tcp_streams(tcp_peer, options.streams, secret, session_id,
                                                options.tcp_cc, waits, clock));
    // The clock and the waits are kept as pointers, so both have to outlive the transport.
    return Transport(StreamsTransport{std::move(connected.streams), std::move(connected.label),
                                      ip_text(tcp_peer), tcp_peer, &clock, &waits});
}

}  // namespace

std::string ip_text(const SocketAddress& addr) {
    const std::string text = addr.to_string();
    // Cuts the port off the address text. An IPv6 address contains colons itself, so its end is
    // found by the closing bracket: with that at index 12, the 11 characters from index 1 are
    // taken, without either bracket. Text that lacks the expected mark is returned whole.
    if (addr.is_v6()) {
        const size_t close = text.rfind(']');
        return close == std::string::npos ? text : text.substr(1, close - 1);
    }
    const size_t colon = text.rfind(':');
    return colon == std::string::npos ? text : text.substr(0, colon);
}

Result<std::vector<LaneConn>> connect_udp_lanes(const SocketAddress& peer,
                                                const proto::Secret& secret,
                                                const XferOptions& options, uint64_t budget_ns,
                                                const std::vector<uint32_t>& lane_ids, UdpSys& sys,
                                                Clock& clock) {
    LaneTarget target;
    target.peer = peer;
    target.secret = secret;
    target.ids = lane_ids;
    target.lanes = options.lanes;
    // An mtu of zero leaves the packet size that LaneTarget starts with.
    if (options.mtu != 0) target.ip_packet_size = options.mtu;
    target.lane0_budget_ns = budget_ns;
    target.sys = &sys;
    target.clock = &clock;
    return connect_lanes(target);
}

Result<ConnectedStreams> connect_tcp_streams(const SocketAddress& tcp_peer, uint64_t count,
                                             const proto::Secret& secret, uint32_t session_id,
                                             std::string_view congestion, SocketWaits& waits,
                                             Clock& clock) {
    // The first failure, whichever connect has it, gives up the others; every
    // thread is joined before the call returns, so none outlives it.
    struct Tries {
        std::atomic<bool> give_up{false};
        std::mutex lock;
        std::optional<Error> first_error;
        void failed(Error error) {
            std::lock_guard hold(lock);
            // Connects that stop because of give_up can fail in their turn, and keeping only the
            // first error stops them from hiding the cause.
            if (!first_error) first_error = std::move(error);
            give_up = true;
        }
    } tries;
    // Every connection starts before any is waited for.
    std::vector<JoinHandle<Result<StreamSocketPtr>>> threads;
    threads.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        auto t = spawn_named("vantoro-connect", [tcp_peer, &waits, &clock, &tries] {
            auto connected =
                connect_tcp_stream(tcp_peer, kTcpConnectTimeoutMs, waits, clock, &tries.give_up);
            if (!connected) tries.failed(connected.error());
            return connected;
        });
        // A thread that cannot be started ends the loop but not the function: the ones already
        // running hold references to tries and to the arguments, and have to be joined below.
        if (!t) {
            tries.failed(std::move(t).error());
            break;
        }
        threads.push_back(std::move(*t));
    }
    std::vector<StreamSocketPtr> connections;
    connections.reserve(count);
    for (auto& t : threads) {
        // Two results are nested here. An outer failure comes from the join and is recorded now; a
        // failed connect was already recorded by its own thread, so it is passed over without a
        // branch.
        auto joined = t.join("connect thread failed");
        if (!joined)
            tries.failed(std::move(joined).error());
        else if (*joined)
            connections.push_back(std::move(**joined));
    }
    // Read without the lock, which is sound only because every thread has been joined. Past this
    // line connections holds exactly count sockets, since each missing one would have left an
    // error.
    if (tries.first_error) return fail(std::move(*tries.first_error));
    for (const StreamSocketPtr& socket : connections) {
        VT_TRY(set_no_delay(*socket));
        ask_congestion_control(*socket, congestion);
    }
    auto streams = VT_TRY(stream_handshake(std::move(connections), secret, session_id));
    return ConnectedStreams{std::move(streams), stream_label(count)};
}

Result<Transport> choose_transport(const SocketAddress& peer,
                                   const std::optional<SocketAddress>& tcp_peer,
                                   const proto::Secret& secret, const XferOptions& options,
                                   const std::vector<uint32_t>& lane_ids, UdpSys& sys,
                                   Clock& clock) {
    // The TCP form uses the first id as its session id, so the list may not be empty whichever
    // transport is asked for.
    if (lane_ids.empty()) return fail("no lane ids");
    // A forced transport has no fallback: when it fails, its own error is returned and the other
    // one is not tried.
    if (options.transport == "udp") {
        auto lanes = VT_TRY(
            connect_udp_lanes(peer, secret, options, kForcedUdpBudgetNs, lane_ids, sys, clock));
        return Transport(LanesTransport{std::move(lanes)});
    }
    if (options.transport == "tcp") {
        if (!tcp_peer) return fail("the remote side has no TCP port open");
        return streams_form(*tcp_peer, secret, options, lane_ids[0], sys, clock);
    }

    note(options, "connecting to " + peer.to_string() + " over " + kUdpName);
    // The result is kept and not unwrapped, because a failure here is the cue to try TCP and does
    // not end the call.
    auto lanes = connect_udp_lanes(peer, secret, options, kAutoUdpBudgetNs, lane_ids, sys, clock);
    if (lanes) {
        note(options, std::string(kConnectedOver) + kUdpName + " on " +
                          std::to_string(lanes->size()) +
                          " lanes; waiting for the other side to start");
        return Transport(LanesTransport{std::move(*lanes)});
    }
    note(options, std::string(kUdpName) + " did not get through (" + lanes.error().to_string() +
                      "); trying " + kTcpName);
    if (tcp_peer) {
        note(options, "connecting to " + tcp_peer->to_string() + " over " + kTcpName);
        auto streams = streams_form(*tcp_peer, secret, options, lane_ids[0], sys, clock);
        if (streams) {
            note(options,
                 std::string(kConnectedOver) + kTcpName + "; waiting for the other side to start");
            return streams;
        }
        note(options,
             std::string(kTcpName) + " did not work (" + streams.error().to_string() + ")");
    }
    // The reasons for each failed try went out as notes; the error itself names only the two
    // routes and the UDP peer.
    return fail("neither " + std::string(kUdpName) + " nor " + kTcpName + " reached " +
                peer.to_string());
}

Result<Transport> connect_target(const SessionTarget& target, const XferOptions& options,
                                 const SessionSystem& system) {
    std::optional<SocketAddress> tcp;
    if (options.transport != "udp") tcp = target.tcp_addr;
    auto transport = choose_transport(target.udp_addr, tcp, target.wire_secret, options,
                                      target.conn_ids, *system.sys, *system.clock);
    // All failures of choose_transport get the mark, including an empty id list or a missing TCP
    // port, since each of them leaves the session without a transport. Errors of the transfer that
    // follows do not pass through here.
    if (!transport) return fail(mark_server_not_reached(std::move(transport).error()));
    return transport;
}

Error mark_server_not_reached(Error error) {
    return std::move(error).with_mark(ServerNotReached{});
}

bool is_server_not_reached(const Error& error) {
    // The mark is found by its type, so the wording of the message has no influence on the answer.
    return error.find_detail<ServerNotReached>() != nullptr;
}

}  // namespace vantoro::engine
