#include "vantoro/engine/net/lane_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <utility>

namespace vantoro::engine {

LaneSocket::LaneSocket(LaneSocket&& o) noexcept {
    *this = std::move(o);
}

LaneSocket& LaneSocket::operator=(LaneSocket&& o) noexcept {
    if (this != &o) {
        close();
        handle = std::exchange(o.handle, -1);
        max_segments = o.max_segments;
        recv_segments = o.recv_segments;
        sndbuf_granted = o.sndbuf_granted;
        rcvbuf_granted = o.rcvbuf_granted;
        nobufs = o.nobufs;
        uso_refused = o.uso_refused;
        sys = o.sys;
        clock = o.clock;
    }
    return *this;
}

LaneSocket::~LaneSocket() {
    close();
}

void LaneSocket::close() {
    if (handle >= 0) sys->close_fd(handle);
    handle = -1;
}

namespace {

int set_int(UdpSys& sys, int fd, int level, int name, int value) {
    return sys.set_option(fd, level, name, &value, sizeof value);
}

// Both a segment size and its reset to 0 accepted: the kernel can offload sends.
bool probe_send_offload(UdpSys& sys, int fd) {
    if (set_int(sys, fd, SOL_UDP, UDP_SEGMENT, 1500) != 0) return false;
    return set_int(sys, fd, SOL_UDP, UDP_SEGMENT, 0) == 0;
}

// Asks for a buffer size, first past the system's cap (needs CAP_NET_ADMIN), then
// within it; failures are ignored. Linux reports twice what it grants for
// bookkeeping, so the granted size is half the reported one.
int64_t ask_buffer(UdpSys& sys, int fd, int force_name, int name, int bytes) {
    if (set_int(sys, fd, SOL_SOCKET, force_name, bytes) != 0)
        set_int(sys, fd, SOL_SOCKET, name, bytes);
    int value = 0;
    socklen_t len = sizeof value;
    if (sys.get_option(fd, SOL_SOCKET, name, &value, &len) != 0) return 0;
    return static_cast<int64_t>(value) / 2;
}

}  // namespace

Result<LaneSocket> open_lane_socket(const SocketAddress& bind_addr, UdpSys& sys, Clock& clock) {
    LaneSocket sock;
    sock.sys = &sys;
    sock.clock = &clock;
    int fd = sys.open_udp(bind_addr.family());
    if (fd < 0) return fail_os(-fd);
    sock.handle = fd;

    if (bind_addr.is_v6()) set_int(sys, fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);

    if (int r = sys.bind_to(fd, bind_addr.raw(), bind_addr.raw_len()); r != 0)
        return fail(Error::os(-r).context("cannot bind UDP " + bind_addr.to_string()));

    int family = 0;
    socklen_t len = sizeof family;
    if (int r = sys.get_option(fd, SOL_SOCKET, SO_DOMAIN, &family, &len); r != 0)
        return fail_os(-r);
    int v6only = 1;
    if (family == AF_INET6) {
        len = sizeof v6only;
        if (int r = sys.get_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len); r != 0)
            return fail_os(-r);
    }

    // Packet information and the traffic class are not asked for: nothing reads
    // them, and every receive would carry them as control messages.
    if (family == AF_INET || v6only == 0) {
        if (int r = set_int(sys, fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO); r != 0)
            return fail_os(-r);
    }
    if (family == AF_INET6) {
        if (int r = set_int(sys, fd, IPPROTO_IPV6, IPV6_DONTFRAG, 1); r != 0) return fail_os(-r);
    }

    bool offload = probe_send_offload(sys, fd);
    // A burst a peer sent in one offloaded call then arrives in one piece instead
    // of being split apart on arrival; receives cut it at the reported segment
    // size, so readers still see single datagrams.
    const bool coalesce = set_int(sys, fd, SOL_UDP, UDP_GRO, 1) == 0;
    sock.sndbuf_granted = ask_buffer(sys, fd, SO_SNDBUFFORCE, SO_SNDBUF, kLaneSendBuffer);
    sock.rcvbuf_granted = ask_buffer(sys, fd, SO_RCVBUFFORCE, SO_RCVBUF, kLaneReceiveBuffer);
    if (!offload) offload = probe_send_offload(sys, fd);
    sock.max_segments = offload ? kMaxOffloadSegments : 1;
    sock.recv_segments = coalesce ? kCoalescedSegments : 1;
    return sock;
}

Result<SocketAddress> lane_local_address(const LaneSocket& sock) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (int r = sock.sys->local_name(sock.handle, reinterpret_cast<sockaddr*>(&ss), &len); r != 0)
        return fail_os(-r);
    auto addr = SocketAddress::from_raw(reinterpret_cast<sockaddr*>(&ss), len);
    if (!addr) return fail("socket has no IP address");
    return addr->loopback_if_unspecified();
}

}  // namespace vantoro::engine
