/*
 * Finds out whether a ticket's host answers over UDP or TCP, preferring UDP when both work. The
 * address is resolved once; a TCP connect then runs on its own thread while the UDP asks run on
 * the calling thread, and both outcomes are gathered before a route is chosen. Clock, sleeping,
 * sockets, resolving and randomness come in through the seams, so the same path runs on real or
 * substituted ones.
 */
#include "vantoro/receive/ticket_route/route_probe.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "vantoro/engine/engine.hpp"
#include "vantoro/proto/probe_packet.hpp"
#include "vantoro/proto/random.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::receive {

namespace {

// Owns the descriptor it is given and closes it when destroyed.
class UdpProbeSocket final : public ProbeSocket {
  public:
    explicit UdpProbeSocket(int fd) : fd_(fd) {}
    ~UdpProbeSocket() override { ::close(fd_); }

    bool send(std::span<const uint8_t> datagram) override {
        return ::send(fd_, datagram.data(), datagram.size(), 0) ==
               static_cast<ssize_t>(datagram.size());
    }

    Got receive(std::span<uint8_t> buffer, size_t& length, Millis wait) override {
        // 1500 ms becomes 1 s and 500000 us. An all-zero timeval would mean waiting without limit,
        // so the wait passed in has to be at least 1 ms.
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        // An empty datagram is valid in UDP, so 0 counts as a datagram of length 0 and not as an
        // end of stream.
        if (n >= 0) {
            length = static_cast<size_t>(n);
            return Got::Datagram;
        }
        // A connected UDP socket on Linux reports a closed port as
        // ECONNREFUSED on the next receive.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Got::TimedOut;
        return Got::Failed;
    }

  private:
    int fd_;
};

std::unique_ptr<ProbeSocket> open_udp_socket(const engine::SocketAddress& to) {
    const int fd = ::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // The wrapper takes the descriptor before bind and connect, so the early returns below close
    // it.
    auto socket = std::make_unique<UdpProbeSocket>(fd);
    const auto any = engine::SocketAddress::unspecified(to.family());
    if (::bind(fd, any.raw(), any.raw_len()) != 0) return nullptr;
    // Connecting a UDP socket sends nothing; it fixes the peer, so plain send and recv work and
    // datagrams from other addresses are not delivered.
    if (::connect(fd, to.raw(), to.raw_len()) != 0) return nullptr;
    return socket;
}

// Rounds up so that a remainder of 0.2 ms becomes 1 ms, not a zero wait; a time already past
// becomes 0.
Millis ceil_millis(Clock::duration d) {
    return std::max(Millis(0), std::chrono::ceil<Millis>(d));
}

// Sends the same sealed ask once per window until an acceptable answer comes or the deadline
// passes. The nonce is made once, so a late answer to an earlier ask still counts. The ticket
// needs at least one lane, because the first is read unchecked.
bool udp_answers(const engine::Ticket& ticket, const engine::SocketAddress& address,
                 const ProbeSeams& seams) {
    auto socket = seams.open_udp(address);
    if (!socket) return false;
    proto::Nonce nonce{};
    seams.random(nonce);
    const auto keys = proto::probe_keys(engine::wire_secret_of(ticket.s), nonce);
    const uint32_t lane = ticket.i.front();
    const auto ask = proto::seal_probe(keys.ask, proto::kProbeAskFlags, lane, nonce);
    // The cheap header comparisons run first; the datagram is opened with the answer key only if
    // they all hold.
    const auto acceptable = [&](std::span<const uint8_t> d) {
        const auto head = proto::read_probe_head(d);
        return head && head->flags == proto::kProbeAnswerFlags && head->lane_id == lane &&
               head->nonce == nonce && proto::probe_opens(keys.answer, d);
    };

    const auto& now = seams.pacer.now;
    const auto deadline = now() + kProbeDeadline;
    std::array<uint8_t, 2048> buffer{};
    while (now() < deadline) {
        if (!socket->send(ask)) return false;
        const auto window_end = std::min(deadline, now() + kProbeAskWindow);
        for (auto t = now(); t < window_end; t = now()) {
            size_t length = 0;
            const auto got = socket->receive(buffer, length, ceil_millis(window_end - t));
            if (got == ProbeSocket::Got::Datagram) {
                if (acceptable(std::span(buffer.data(), length))) return true;
                continue;  // not ours: keep listening
            }
            if (got == ProbeSocket::Got::Failed) {
                // A closed port refuses every ask at once: the next one still
                // waits for this one's window, so the asks stay paced.
                seams.pacer.sleep(ceil_millis(window_end - now()), nullptr);
                // Leaves only the listening loop; the outer loop asks again if time remains.
                break;
            }
        }
    }
    return false;
}

}  // namespace

const ProbeSeams& real_probe_seams() {
    static const ProbeSeams seams{
        real_pacer(),
        [](std::string_view host, uint16_t port) { return engine::resolve_address(host, port); },
        open_udp_socket,
        [](const engine::SocketAddress& to, Millis limit) {
            // Only success is kept; the connected stream itself is dropped at once.
            return engine::connect_tcp_stream(to, static_cast<uint32_t>(limit.count())).has_value();
        },
        [](std::span<uint8_t> out) { proto::random_bytes(out); }};
    return seams;
}

Route probe_route(const engine::Ticket& ticket, const ProbeSeams& seams) {
    const auto host = engine::split_host_port(ticket.h, 0).host;
    const auto address = seams.resolve(host, ticket.p);
    if (!address) return Route::None;

    // The TCP try runs beside the UDP asks, within the same time.
    std::optional<JoinHandle<bool>> tcp;
    if (ticket.t) {
        // A copy gets the TCP port, so the UDP asks keep the address with the ticket's own port.
        auto target = *address;
        target.set_port(*ticket.t);
        auto started = spawn_named("vantoro-probe", [target, &seams] {
            return seams.tcp_connect(target, kProbeDeadline);
        });
        if (started) tcp = std::move(*started);
    }
    const bool udp = !ticket.i.empty() && udp_answers(ticket, *address, seams);
    bool tcp_connected = false;
    // The join happens even when UDP has answered, since the thread still refers to the seams. A
    // failed join counts as not connected.
    if (tcp) {
        auto joined = tcp->join("the TCP probe stopped unexpectedly");
        tcp_connected = joined && *joined;
    }
    if (udp) return Route::Udp;
    return tcp_connected ? Route::Tcp : Route::None;
}

}  // namespace vantoro::receive
