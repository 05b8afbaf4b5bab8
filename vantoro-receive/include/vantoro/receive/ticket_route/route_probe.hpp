#pragma once
// Whether a faster route than HTTPS answers for a ticket: one sealed UDP
// datagram to the transfer port, asked again until an answer that only a
// server holding the ticket's secret can give arrives or 1.5 s pass, and a
// plain TCP connect to the TCP port beside it. Never fails; every problem
// only takes its route out of the answer. The sockets, the clock and the
// resolver are handed in, so tests script the server and the time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/ticket_request.hpp"
#include "vantoro/receive/ticket_route/route.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::receive {

inline constexpr Millis kProbeDeadline{1'500};
// How long one ask is listened for before it goes out again.
inline constexpr Millis kProbeAskWindow{250};

// A UDP socket connected to the transfer port.
class ProbeSocket {
  public:
    virtual ~ProbeSocket() = default;
    // False when the datagram could not be sent.
    virtual bool send(std::span<const uint8_t> datagram) = 0;
    enum class Got { Datagram, TimedOut, Failed };
    // Waits at most `wait` for one datagram; its length goes to `length`.
    // Failed: an error such as the port refusing (a closed port on loopback).
    virtual Got receive(std::span<uint8_t> buffer, size_t& length, Millis wait) = 0;
};

struct ProbeSeams {
    Pacer pacer;  // the clock, and the pause after a refused ask
    std::function<Result<engine::SocketAddress>(std::string_view host, uint16_t port)> resolve;
    // Bound to the unspecified address of the target's family and connected;
    // nothing when either fails.
    std::function<std::unique_ptr<ProbeSocket>(const engine::SocketAddress&)> open_udp;
    // Whether a TCP connection to the address was made within the time.
    std::function<bool(const engine::SocketAddress&, Millis)> tcp_connect;
    std::function<void(std::span<uint8_t>)> random;
};
const ProbeSeams& real_probe_seams();

// UDP when an acceptable answer arrived, else TCP when the ticket's TCP port
// took a connection, else None. Takes at most about 1.5 s; an unresolvable
// host gives None at once.
Route probe_route(const engine::Ticket& ticket, const ProbeSeams& seams = real_probe_seams());

}  // namespace vantoro::receive
