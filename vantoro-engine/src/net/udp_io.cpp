/*
 * Moves UDP datagrams in batches through the system calls in UdpSys. On receive, a RecvPool
 * supplies the buffers, and each filled buffer is split into entries, several when the kernel has
 * coalesced a run of datagrams. On send, a burst goes out with segmentation offload when the
 * socket allows it; a refusal is remembered in the LaneSocket, and later bursts are sent one
 * datagram per call. Full queues are waited out up to a deadline, while reports about earlier
 * datagrams and a lack of buffer space do not fail a send. The UdpSys calls return minus the error
 * number instead of setting errno.
 */
#include "vantoro/engine/net/udp_io.hpp"

#include <netinet/udp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "debug.hpp"
#include "vantoro/util/clock.hpp"

namespace vantoro::engine {

namespace {

constexpr size_t kLargestIo = 2'147'483'647;

// On a UDP socket these report that an earlier datagram was not accepted by its receiver; they say
// nothing about the health of this socket.
bool is_transient_report(int err) {
    return err == ECONNRESET || err == ECONNREFUSED;
}

// Errors with which a kernel or device refuses the send offload.
bool is_offload_refusal(int err) {
    return err == EINVAL || err == EMSGSIZE || err == EIO || err == ENOPROTOOPT ||
           err == EOPNOTSUPP;
}

bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// A refused offload is worth a debug line: from then on this socket sends one
// datagram per call.
void note_offload_refused(const Error& why) {
    debug_line("udp: USO refused (" + why.to_string() + "); sending one datagram per packet");
}

Error send_error(const SocketAddress& to, int err) {
    return Error::os(err).context("UDP send to " + to.to_string() + " failed");
}

std::unexpected<Error> blocked() {
    return fail("UDP send blocked for 2 s");
}

int ready_events(bool writable) {
    return writable ? POLLOUT : (POLLIN | POLLPRI);
}

}  // namespace

RecvPool alloc_recv_buffers(uint64_t recv_segments, uint64_t datagram_size) {
    const bool coalesced = recv_segments > 1;
    uint64_t size = coalesced ? kCoalescedBufferBytes : datagram_size;
    // A size of zero would divide by zero below and give buffers without storage.
    if (size == 0) size = 1;
    size_t count = kRecvPoolMaxBuffers;
    // The byte budget wins over the buffer count, but at least one buffer is kept even if it alone
    // exceeds the budget.
    if (count * size > kRecvPoolBytes) count = std::max<size_t>(1, kRecvPoolBytes / size);
    RecvPool pool;
    pool.count = count;
    pool.size = static_cast<size_t>(size);
    pool.datagram_size = static_cast<size_t>(datagram_size);
    pool.coalesced = coalesced;
    // The bytes start uninitialized, so only the ranges listed in the entries after a receive may
    // be read.
    pool.bytes = std::make_unique_for_overwrite<uint8_t[]>(count * pool.size);
    // Room for runs of full-sized datagrams without growing on the way.
    size_t per_buffer = 1;
    // A 6000-byte buffer and 1200-byte datagrams would give 5 entries per buffer, or fewer if
    // recv_segments is lower. This is only an estimate: list_datagrams grows the list when smaller
    // datagrams arrive.
    if (coalesced)
        per_buffer =
            std::clamp<size_t>(pool.size / std::max<size_t>(datagram_size, 1), 1, recv_segments);
    pool.entries.resize(count * per_buffer);
    pool.headers.resize(count);
    pool.vecs.resize(count);
    pool.names.resize(count);
    if (coalesced) pool.control.assign(count * kRecvControlBytes, 0);
    return pool;
}

namespace {

// The segment size a coalesced receive reports, or 0 when it holds one datagram.
size_t coalesced_segment(const msghdr& h) {
    // udp_recv_batch attaches control space only for a coalesced pool; without it a buffer holds
    // one datagram.
    if (h.msg_control == nullptr) return 0;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
        int segment = 0;
        // Copied rather than read through a cast pointer, since CMSG_DATA does not promise
        // alignment for an int.
        std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
        return segment > 0 ? static_cast<size_t>(segment) : 0;
    }
    return 0;
}

// Lists the datagrams buffer `k` holds after entry `n`: the next free entry.
size_t list_datagrams(RecvPool& pool, size_t k, size_t n) {
    const msghdr& h = pool.headers[k].msg_hdr;
    auto from =
        SocketAddress::from_raw(reinterpret_cast<const sockaddr*>(&pool.names[k]), h.msg_namelen);
    const size_t len = std::min<size_t>(pool.headers[k].msg_len, pool.size);
    size_t segment = coalesced_segment(h);
    // With no reported segment size, or one that covers the whole length, the buffer is one
    // datagram. The minimum of 1 keeps the step below from being zero.
    if (segment == 0 || segment >= len) segment = std::max<size_t>(len, 1);
    // An empty datagram is one datagram too.
    size_t off = 0;
    // With 2500 bytes and a segment of 1200, the entries start at 0, 1200 and 2400 and hold 1200,
    // 1200 and 100 bytes. Testing at the end gives an empty datagram its entry.
    do {
        if (n == pool.entries.size()) pool.entries.resize(2 * n + 1);
        // The reference is taken after the resize, which may move the entries.
        RecvPool::Entry& e = pool.entries[n++];
        // A sender address that cannot be read becomes the default address, and the datagram is
        // still listed.
        e.from = from ? *from : SocketAddress();
        e.offset = k * pool.size + off;
        e.len = std::min(segment, len - off);
        off += segment;
    } while (off < len);
    return n;
}

}  // namespace

// Returns the number of entries listed, while pool.filled counts the buffers used; the two differ
// once a buffer holds a coalesced run. Entries and bytes are overwritten by the next call with the
// same pool.
Result<size_t> udp_recv_batch(LaneSocket& sock, RecvPool& pool) {
    // Runs of datagrams from a coalescing socket would not fit buffers of one.
    if (sock.recv_segments > 1 && !pool.coalesced)
        pool = alloc_recv_buffers(sock.recv_segments, pool.datagram_size);
    size_t i = 0;
    size_t n = 0;
    pool.filled = 0;
    while (i < pool.count) {
        // The kernel changes the name and control lengths in each header it uses, so they are set
        // anew before every call. Starting at i leaves the buffers filled in earlier rounds alone.
        for (size_t k = i; k < pool.count; ++k) {
            pool.vecs[k].iov_base = pool.buffer(k);
            pool.vecs[k].iov_len = std::min(pool.size, kLargestIo);
            msghdr& h = pool.headers[k].msg_hdr;
            std::memset(&h, 0, sizeof h);
            h.msg_name = &pool.names[k];
            h.msg_namelen = sizeof(sockaddr_storage);
            h.msg_iov = &pool.vecs[k];
            h.msg_iovlen = 1;
            if (pool.coalesced) {
                h.msg_control = pool.control.data() + k * kRecvControlBytes;
                h.msg_controllen = kRecvControlBytes;
                // A socket layer that fills the record itself leaves no stale segment size.
                std::memset(h.msg_control, 0, sizeof(cmsghdr));
            }
            pool.headers[k].msg_len = 0;
        }
        size_t want = pool.count - i;
        int r = sock.sys->receive_many(sock.handle, &pool.headers[i], static_cast<unsigned>(want));
        if (r < 0) {
            int err = -r;
            // An empty socket is not a failure: the result is what was gathered so far, possibly
            // 0.
            if (would_block(err)) break;
            // i has not moved, so the next round offers the same free buffers again.
            if (err == EINTR || is_transient_report(err)) continue;
            pool.filled = i;
            return fail(Error::os(err).context("UDP receive failed"));
        }
        for (int j = 0; j < r; ++j) n = list_datagrams(pool, i + static_cast<size_t>(j), n);
        i += static_cast<size_t>(r);
        // The kernel hands over everything queued in one call; fewer than asked
        // means the socket is empty now.
        if (static_cast<size_t>(r) < want) break;
    }
    pool.filled = i;
    return n;
}

Result<void> udp_send_plain(LaneSocket& sock, const SocketAddress& to, const uint8_t* buf,
                            size_t total, size_t segment) {
    // A segment of 0 means the whole buffer as one datagram, and the fallback to 1 keeps the
    // division valid when the buffer is empty too.
    if (segment == 0) segment = total ? total : 1;
    // Rounds up: 2500 bytes in segments of 1200 make 3 datagrams, the last of 100 bytes. An empty
    // buffer still sends one empty datagram.
    size_t count = total == 0 ? 1 : (total + segment - 1) / segment;
    // One deadline covers the whole burst and is not renewed per datagram.
    uint64_t deadline = sock.clock->now_ns() + kSendDeadlineNs;
    // k advances only at the end of the body, so that a blocked or interrupted send repeats the
    // same datagram.
    for (size_t k = 0; k < count;) {
        size_t off = k * segment;
        size_t len = std::min(segment, total - off);
        long r = sock.sys->send_to(sock.handle, buf + off, std::min(len, kLargestIo), to.raw(),
                                   to.raw_len());
        if (r < 0) {
            int err = static_cast<int>(-r);
            if (would_block(err) || err == EINTR) {
                if (sock.clock->now_ns() > deadline) return blocked();
                wait_socket_ready(sock, true, kWritableWaitNs);
                continue;  // the same datagram again
            }
            // Lack of buffer space drops this datagram: it is counted for the caller and the burst
            // goes on with the next one.
            if (err == ENOBUFS) {
                ++sock.nobufs;
            } else if (!is_transient_report(err)) {
                return fail(send_error(to, err));
            }
        }
        ++k;
    }
    return {};
}

namespace {

// Sends the buffer as a single datagram. Lack of buffer space and transient reports return
// success, since UDP promises no delivery anyway; nobufs is the only trace of the former.
Result<void> send_one(LaneSocket& sock, const SocketAddress& to, const uint8_t* buf, size_t total) {
    uint64_t deadline = sock.clock->now_ns() + kSendDeadlineNs;
    for (;;) {
        long r = sock.sys->send_to(sock.handle, buf, std::min(total, kLargestIo), to.raw(),
                                   to.raw_len());
        if (r >= 0) return {};
        int err = static_cast<int>(-r);
        if (would_block(err)) {
            if (sock.clock->now_ns() > deadline) return blocked();
            wait_socket_ready(sock, true, kWritableWaitNs);
            continue;
        }
        if (err == EINTR) continue;
        if (err == ENOBUFS) {
            ++sock.nobufs;
            return {};
        }
        if (is_transient_report(err)) return {};
        return fail(send_error(to, err));
    }
}

// The offload through the socket option instead of a control message: set the
// segment size, send the burst, always set it back to 0. 0 or minus the error.
long send_with_segment_option(LaneSocket& sock, const SocketAddress& to, const uint8_t* buf,
                              size_t total, size_t segment) {
    int seg = static_cast<int>(segment);
    if (int r = sock.sys->set_option(sock.handle, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg); r != 0)
        return r;
    long r =
        sock.sys->send_to(sock.handle, buf, std::min(total, kLargestIo), to.raw(), to.raw_len());
    // Left in place, the option would make the kernel split later sends on this socket as well.
    // The send's own result stays in r and is what gets returned.
    int zero = 0;
    sock.sys->set_option(sock.handle, SOL_UDP, UDP_SEGMENT, &zero, sizeof zero);
    return r < 0 ? r : 0;
}

}  // namespace

Result<void> udp_send_batch(LaneSocket& sock, const SocketAddress& to, const uint8_t* buf,
                            size_t total, bool segmented, size_t segment) {
    // A burst that fits one segment needs no splitting, so it avoids the offload and its possible
    // refusal.
    if (!segmented || total <= segment) return send_one(sock, to, buf, total);
    if (sock.uso_refused) return udp_send_plain(sock, to, buf, total, segment);

    uint64_t deadline = sock.clock->now_ns() + kSendDeadlineNs;
    // The buffer is accessed as a cmsghdr, so it needs that type's alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
    for (;;) {
        iovec iov{const_cast<uint8_t*>(buf), total};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr*>(to.raw());
        msg.msg_namelen = to.raw_len();
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        // The control message carries the segment size as 16 bits, so callers must keep it at
        // 65535 or below.
        uint16_t seg = static_cast<uint16_t>(segment);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);

        long r = sock.sys->send_message(sock.handle, &msg);
        if (r >= 0) return {};
        int err = static_cast<int>(-r);
        // A refused control message is not final, as the socket option may still work. If that
        // fails too, its error replaces the first one and passes through the same checks below.
        if (is_offload_refusal(err)) {
            long r2 = send_with_segment_option(sock, to, buf, total, segment);
            if (r2 >= 0) return {};
            err = static_cast<int>(-r2);
        }
        if (would_block(err)) {
            if (sock.clock->now_ns() > deadline) return blocked();
            wait_socket_ready(sock, true, kWritableWaitNs);
            continue;
        }
        if (err == ENOBUFS) {
            ++sock.nobufs;
            return {};
        }
        if (err == EINTR) continue;
        // Both ways were refused. The flag sends later bursts straight to udp_send_plain, and this
        // burst is sent again there in full. If EMSGSIZE came from datagrams that are really too
        // large, the plain send meets it again and returns it as an error.
        if (is_offload_refusal(err)) {
            note_offload_refused(Error::os(err));
            sock.uso_refused = true;
            sock.max_segments = 1;
            return udp_send_plain(sock, to, buf, total, segment);
        }
        if (is_transient_report(err)) return {};
        return fail(send_error(to, err));
    }
}

// True means that poll reported something, which can also be an error condition; the caller's next
// socket call finds out. False covers both a timeout and a failed wait.
bool wait_socket_ready(LaneSocket& sock, bool writable, uint64_t timeout_ns) {
    uint64_t end = sock.clock->now_ns() + timeout_ns;
    pollfd p{sock.handle, static_cast<short>(ready_events(writable)), 0};
    for (;;) {
        uint64_t now = sock.clock->now_ns();
        // Recomputed from a fixed end time, so repeated signals cannot stretch the wait. The clamp
        // to 0 prevents an unsigned wrap.
        uint64_t left = now >= end ? 0 : end - now;
        timespec ts{static_cast<time_t>(left / 1'000'000'000),
                    static_cast<long>(left % 1'000'000'000)};
        p.revents = 0;
        int r = sock.sys->wait_ready(&p, 1, &ts);
        if (r > 0) return true;
        if (r == 0 || r != -EINTR) return false;
        if (sock.clock->now_ns() >= end) return false;
    }
}

void wait_lane_socket(LaneSocket& sock, uint64_t timeout_ns) {
    // Rounds up to whole milliseconds, so a short wait does not become a zero timeout that returns
    // at once: 1 ns waits 1 ms and 1,500,000 ns wait 2 ms.
    uint64_t ms = (timeout_ns + 999'999) / 1'000'000;
    ms = std::min<uint64_t>(ms, 2'147'483'647);
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1'000'000)};
    pollfd p{sock.handle, static_cast<short>(ready_events(false)), 0};
    // The result is dropped, so callers cannot tell readiness, timeout and interruption apart and
    // have to look at the socket themselves.
    sock.sys->wait_ready(&p, 1, &ts);
}

// Sends an empty datagram to each address, which makes a socket waiting there readable;
// udp_recv_batch lists it as an entry of length 0. The one sending socket takes its family from
// the first address, so the list should hold a single family.
Result<void> wake_lane_sockets(const std::vector<SocketAddress>& addrs, UdpSys& sys) {
    if (addrs.empty()) return {};
    int family = addrs.front().is_v4() ? AF_INET : AF_INET6;
    int fd = sys.open_udp(family);
    if (fd < 0) return fail_os(-fd);
    SocketAddress any = SocketAddress::unspecified(family);
    if (int r = sys.bind_to(fd, any.raw(), any.raw_len()); r != 0) {
        sys.close_fd(fd);
        return fail(Error::os(-r).context("cannot bind UDP " + any.to_string()));
    }
    char nothing = 0;
    // Results are ignored so that one unreachable address does not keep the others from being
    // woken.
    for (const auto& a : addrs) sys.send_to(fd, &nothing, 0, a.raw(), a.raw_len());
    sys.close_fd(fd);
    return {};
}

// Searches every link of the error, because send_error wraps the system code in added context.
bool is_datagram_too_large(const Error& e) {
    for (const auto& link : e.links())
        if (link.kind == Error::Kind::Os && link.os_code == EMSGSIZE) return true;
    return false;
}

}  // namespace vantoro::engine
