#pragma once
// The socket record of one UDP lane and how it is opened.

#include <cstdint>

#include "vantoro/engine/net/socket_address.hpp"
#include "vantoro/engine/platform/udp_sys.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// Most datagrams one offloaded send carries while the offload works.
inline constexpr uint64_t kMaxOffloadSegments = 16;
// Most datagrams the system coalesces into one receive.
inline constexpr uint64_t kCoalescedSegments = 64;
// Buffer sizes asked of the system for every lane socket.
inline constexpr int kLaneSendBuffer = 8 * 1024 * 1024;
inline constexpr int kLaneReceiveBuffer = 64 * 1024 * 1024;

// One lane's non-blocking UDP socket. Move-only; the socket closes with the record.
struct LaneSocket {
    int handle = -1;
    uint64_t max_segments = 1;  // datagrams per offloaded send; 1 once refused
    // Datagrams one receive can hand over: kCoalescedSegments once the system
    // coalesces the runs a peer sends in one offloaded burst, else 1.
    uint64_t recv_segments = 1;
    int64_t sndbuf_granted = 0;  // buffer sizes the system granted, 0 when unknown
    int64_t rcvbuf_granted = 0;
    uint64_t nobufs = 0;       // datagrams dropped for lack of buffer space
    bool uso_refused = false;  // the send offload was refused for good
    UdpSys* sys = &system_udp();
    // The time the socket's waits and send deadlines are measured on.
    Clock* clock = &process_clock();

    LaneSocket() = default;
    LaneSocket(LaneSocket&& o) noexcept;
    LaneSocket& operator=(LaneSocket&& o) noexcept;
    LaneSocket(const LaneSocket&) = delete;
    LaneSocket& operator=(const LaneSocket&) = delete;
    ~LaneSocket();

    void close();
};

// Creates, binds and prepares a lane socket on `bind_addr` (the unspecified
// address of the peer's family with port 0): dual-stack for IPv6, don't-fragment,
// the send-offload probe, receive coalescing on where the system offers it,
// 8 MiB / 64 MiB buffers. Its waits and deadlines run on `clock`.
Result<LaneSocket> open_lane_socket(const SocketAddress& bind_addr, UdpSys& sys = system_udp(),
                                    Clock& clock = process_clock());

// The socket's own address, an unspecified address replaced by the loopback
// address of its family (the port kept).
Result<SocketAddress> lane_local_address(const LaneSocket& sock);

}  // namespace vantoro::engine
