/*
 * Opens a lane by sending sealed hellos until a reply opens under the session's secret, then
 * builds the LaneConn from that reply. Each round of udp_hello picks a size, sends one hello and
 * reads replies for up to kHelloWaitNs. The rounds share one nonce and connection id, so a late
 * reply to an earlier hello still counts. The socket passes from connect_lane through udp_hello
 * into the finished lane.
 */
#include "conn/hello.hpp"

#include <algorithm>
#include <utility>

#include "debug.hpp"
#include "vantoro/engine/net/udp_io.hpp"
#include "vantoro/proto/hello_packet.hpp"
#include "vantoro/proto/random.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/version/identity.hpp"

namespace vantoro::engine {

Result<LaneConn> udp_hello(LaneSocket socket, const SocketAddress& peer,
                           const proto::Secret& secret, uint64_t budget_ns, uint64_t lanes,
                           uint32_t conn_id, std::optional<uint64_t> ip_packet_size) {
    if (ip_packet_size &&
        (*ip_packet_size < kSmallestIpPacket || *ip_packet_size > kLargestIpPacket))
        return fail("IP packet size " + std::to_string(*ip_packet_size) + " is outside " +
                    std::to_string(kSmallestIpPacket) + " to " + std::to_string(kLargestIpPacket));
    proto::Nonce client_nonce{};
    proto::random_bytes(client_nonce);
    const std::string& client = version::identification_text();

    uint64_t probe = peer.is_v4_like() ? kHelloProbeV4 : kHelloProbeV6;
    const uint64_t schedule[6] = {probe,          probe,          probe,
                                  kHelloFallback, kHelloFallback, kHelloFallback};
    // The range check above keeps this from wrapping: the smallest packet, 1260 bytes, gives 1232,
    // and 1500 gives 1472.
    uint64_t largest = ip_packet_size ? *ip_packet_size - 28 : probe;

    // Refers to the clock itself, so it still works in the make_lane_conn call that moves the
    // socket away.
    Clock& clock = *socket.clock;
    uint64_t t0 = clock.now_ns();
    RecvPool pool = alloc_recv_buffers(socket.recv_segments, std::max<uint64_t>(largest, 1500));
    std::optional<uint64_t> ceiling;
    uint64_t counter = 0;
    for (uint64_t k = 0;; ++k) {
        uint64_t size = ip_packet_size ? largest : schedule[k % 6];
        // Once 1472 is refused as too large the ceiling is 1472, and each later 1472 in the
        // schedule becomes 1252.
        if (!ip_packet_size && ceiling && size >= *ceiling) size = kHelloFallback;

        auto hello = VT_TRY(proto::seal_hello(secret, client_nonce, conn_id, counter, size,
                                              proto::hello_json(size, lanes, client)));
        ++counter;
        if (debug_enabled())
            debug_line("hello " + std::to_string(counter) + " (" + std::to_string(size) +
                       " bytes) to " + peer.to_string());
        auto sent = udp_send_batch(socket, peer, hello.data(), hello.size(), false, 0);
        if (!sent) {
            if (!ip_packet_size && is_datagram_too_large(sent.error()) && size > kHelloFallback) {
                ceiling = size;
                // Goes straight to the next size, since no hello went out and there is no reply to
                // wait for.
                continue;
            }
            return std::unexpected(std::move(sent).error());
        }

        uint64_t wait_end = clock.now_ns() + kHelloWaitNs;
        for (uint64_t now = clock.now_ns(); now < wait_end; now = clock.now_ns()) {
            wait_lane_socket(socket, wait_end - now);
            size_t n = VT_TRY(udp_recv_batch(socket, pool));
            for (size_t i = 0; i < n; ++i) {
                std::span<const uint8_t> d = pool.datagram(i);
                auto reply = proto::open_hello_reply(secret, client_nonce, conn_id, d);
                // Datagrams that do not open as a reply are skipped, so a stray one does not end
                // the hello.
                if (!reply) continue;
                if (debug_enabled())
                    debug_line("hello ok (" + std::to_string(d.size()) + " bytes)");
                if (reply->body.ids.size() > kMostLanes)
                    return fail("the server named more lanes than the limit of " +
                                std::to_string(kMostLanes));
                return make_lane_conn(reply->master, LaneRole::Client, std::move(socket), peer,
                                      conn_id, d.size(), std::move(reply->body.feat),
                                      clock.now_ns());
            }
        }
        // The budget is checked only after a full wait, so the exchange can overrun it by about
        // one round. With 10 s, 33 waits of 300 ms make 9.9 s, so a 34th hello still goes out and
        // the failure comes after about 10.2 s.
        if (clock.now_ns() - t0 > budget_ns)
            return fail("no answer from " + peer.to_string() + " over UDP. Check that UDP port " +
                        std::to_string(peer.port()) +
                        " is open on the server and that nothing blocks UDP on the path");
    }
}

Result<LaneConn> connect_lane(const SocketAddress& peer, const proto::Secret& secret,
                              uint32_t conn_id, std::optional<uint64_t> ip_packet_size, UdpSys& sys,
                              Clock& clock) {
    auto socket = VT_TRY(open_lane_socket(SocketAddress::unspecified(peer.family()), sys, clock));
    return udp_hello(std::move(socket), peer, secret, kLaneConnectBudgetNs, 1, conn_id,
                     ip_packet_size);
}

}  // namespace vantoro::engine
