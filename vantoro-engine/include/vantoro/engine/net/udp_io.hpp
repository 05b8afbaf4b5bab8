#pragma once
// Input and output of a lane socket: batched receives into a reusable pool,
// single datagrams, offloaded bursts with a permanent fall-back to one datagram
// per call, bounded waits, and the wake-up of lanes sleeping on their sockets.
// Nothing here blocks beyond a bounded wait.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <sys/socket.h>

#include "vantoro/engine/net/lane_socket.hpp"
#include "vantoro/engine/net/socket_address.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

inline constexpr uint64_t kSendDeadlineNs = 2'000'000'000;
inline constexpr uint64_t kWritableWaitNs = 5'000'000;
inline constexpr size_t kRecvPoolBytes = 1'048'576;
inline constexpr size_t kRecvPoolMaxBuffers = 32;
// The most one receive from a coalescing socket can hand over: a UDP payload
// never passes 64 KiB, coalesced or not.
inline constexpr size_t kCoalescedBufferBytes = 65536;
// Room for the control message of a coalesced receive (its segment size), with
// space to spare.
inline constexpr size_t kRecvControlBytes = 64;

// Reusable receive buffers of one lane loop.
struct RecvPool {
    struct Entry {
        SocketAddress from;
        size_t offset = 0;  // where the datagram starts in `bytes`
        size_t len = 0;
    };
    size_t count = 0;
    size_t size = 0;           // bytes per buffer
    size_t datagram_size = 0;  // the size the pool was made for
    bool coalesced = false;    // a buffer may hold a run of datagrams
    size_t filled = 0;         // buffers the last receive filled
    // count buffers of `size` bytes, end to end; written only by receives, so
    // room a lane never fills (an ACK reader's 64 KiB runs) is never touched.
    std::unique_ptr<uint8_t[]> bytes;
    // One per datagram of the last receive; more than `count` when buffers
    // held runs. Grows only past the most seen before.
    std::vector<Entry> entries;
    // System receive records, kept with the pool so a receive allocates nothing.
    std::vector<mmsghdr> headers;
    std::vector<iovec> vecs;
    std::vector<sockaddr_storage> names;
    std::vector<uint8_t> control;  // kRecvControlBytes per buffer when coalesced

    uint8_t* buffer(size_t i) { return bytes.get() + i * size; }
    const uint8_t* buffer(size_t i) const { return bytes.get() + i * size; }
    // Datagram `i` of the last receive.
    std::span<uint8_t> datagram(size_t i) {
        return {bytes.get() + entries[i].offset, entries[i].len};
    }
    std::span<const uint8_t> datagram(size_t i) const {
        return {bytes.get() + entries[i].offset, entries[i].len};
    }
};

// `count` = 32, or max(1, 1 MiB / size) when 32 buffers would pass 1 MiB.
// With `recv_segments` 1 a buffer holds one datagram (size = datagram size, 0
// counting as 1); above 1 the socket coalesces and every buffer is
// kCoalescedBufferBytes. The buffers are not cleared.
RecvPool alloc_recv_buffers(uint64_t recv_segments, uint64_t datagram_size);

// Fills buffers from the first on until the socket is empty or every buffer is
// full, and lists every datagram they hold: a buffer from a coalescing socket
// is cut at the segment size the system reports, so callers always see single
// datagrams. A pool made for single datagrams is made anew, once, for a socket
// that coalesces. The number of datagrams; fails with "UDP receive failed".
Result<size_t> udp_recv_batch(LaneSocket& sock, RecvPool& pool);

// One datagram, or, with `segmented` and a total above `segment`, consecutive
// datagrams of `segment` bytes by send offload (datagram by datagram once the
// offload was refused).
Result<void> udp_send_batch(LaneSocket& sock, const SocketAddress& to, const uint8_t* buf,
                            size_t total, bool segmented, size_t segment);

// Consecutive datagrams of `segment` bytes (the last may be shorter), one call each.
Result<void> udp_send_plain(LaneSocket& sock, const SocketAddress& to, const uint8_t* buf,
                            size_t total, size_t segment);

// True as soon as the socket is readable (writable with `writable`), false when
// `timeout_ns` passed first.
bool wait_socket_ready(LaneSocket& sock, bool writable, uint64_t timeout_ns);

// Waits for input at most `timeout_ns` rounded up to whole milliseconds.
void wait_lane_socket(LaneSocket& sock, uint64_t timeout_ns);

// One empty datagram to each address, from a temporary socket of the first
// address's family; errors of single sends are ignored.
Result<void> wake_lane_sockets(const std::vector<SocketAddress>& addrs, UdpSys& sys = system_udp());

// Whether the error or one of its causes is the system's "message too long".
bool is_datagram_too_large(const Error& e);

}  // namespace vantoro::engine
