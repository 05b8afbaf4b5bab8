/*
 * Issues tickets that a peer can use over UDP or TCP, and reports the result of whichever
 * transport has one. start() brings up both servers on the same bind address, and issue()
 * registers one secret and one set of lane ids with both, then remembers the spec under mu_.
 * reissue() depends on that record to open another UDP session for an old ticket, and revoke()
 * drops it together with both registrations.
 */
#include "vantoro/testserver/transfer_server.hpp"

#include <algorithm>
#include <system_error>

#include "vantoro/testserver/served_item.hpp"
#include "vantoro/testserver/wire_secret.hpp"
#include "vantoro/util/clock.hpp"

namespace vantoro::testserver {

namespace {

// The host part of a ticket: the address without its port, an IPv6 address
// in brackets.
std::string host_text(const engine::SocketAddress& address) {
    // Cutting at the last colon spares those inside an IPv6 address: "[::1]:4433" gives "[::1]".
    std::string text = address.to_string();
    const size_t colon = text.rfind(':');
    return colon == std::string::npos ? text : text.substr(0, colon);
}

// Passing the ticket's secret stops the UDP server from drawing a random one. A max_rate of zero
// is not copied, so the session spec keeps its own default.
UdpSessionSpec udp_spec(const TransferSpec& spec, const TransferTicket& ticket) {
    UdpSessionSpec u;
    u.direction = spec.direction;
    u.path = spec.path;
    u.progress = spec.progress;
    if (spec.direction == UdpDirection::Upload) u.name = spec.name;
    if (spec.max_rate > 0) u.max_rate = spec.max_rate;
    u.secret = ticket.wire_secret;
    u.ids = ticket.ids;
    u.fault = spec.fault;
    u.local_fill = spec.local_fill;
    u.raw_index_len = spec.raw_index_len;
    return u;
}

}  // namespace

engine::Ticket TransferTicket::ticket() const {
    engine::Ticket t;
    t.v = version;
    t.h = host_text(udp);
    t.w = https_port;
    t.p = udp.port();
    t.t = tcp.port();
    t.i = ids;
    t.s = secret_text;
    t.d = direction == UdpDirection::Download ? "download" : "upload";
    t.n = name;
    t.b = size;
    return t;
}

std::string TransferTicket::link() const {
    return "vantoro://ticket/" + engine::ticket_to_text(ticket());
}

Result<std::unique_ptr<TransferServer>> TransferServer::start(Options options) {
    std::unique_ptr<TransferServer> s(new TransferServer());
    s->udp_ = VT_TRY_CTX(UdpServer::start(options.udp), "cannot start the UDP transfer port");
    options.tcp.bind = options.udp.bind;
    options.tcp.bind.set_port(options.tcp_port);
    s->tcp_ =
        VT_TRY_CTX(TcpServer::start(std::move(options.tcp)), "cannot start the TCP transfer port");
    return s;
}

TransferTicket TransferServer::issue(const TransferSpec& spec) {
    TransferTicket t;
    t.secret_text = new_ticket_secret();
    t.wire_secret = wire_secret_of(t.secret_text);
    t.direction = spec.direction;
    t.name = spec.name;
    t.version = spec.version;
    t.https_port = spec.https_port;
    if (spec.direction == UdpDirection::Download) {
        if (t.name.empty()) t.name = spec.path.filename().string();
        std::error_code ec;
        if (std::filesystem::is_directory(spec.path, ec) && !spec.raw_index_len) {
            // A folder goes out as one tree: a set of files, announced by its packed size.
            t.version = std::max<uint8_t>(t.version, 2);
            if (auto list = served_folder_list(spec.path)) t.size = list->packed_size();
        } else {
            // A size that cannot be read does not fail the ticket; t.size just keeps its default.
            const auto size = std::filesystem::file_size(spec.path, ec);
            if (!ec) t.size = size;
        }
    }
    UdpSessionSpec u = udp_spec(spec, t);
    // With no ids given, the UDP server numbers the lanes itself: if lane_ids is 4 and its next id
    // is 10, the ticket gets 10 to 13.
    u.ids.clear();
    u.lane_ids = spec.lane_ids;
    const UdpTicket issued = udp_->issue(u);
    t.ids = issued.ids;
    t.udp = issued.address;
    t.tcp = tcp_->address();
    TcpSessionSpec ts;
    ts.direction = spec.direction;
    ts.path = spec.path;
    ts.name = spec.name;
    ts.max_rate = spec.max_rate;
    ts.progress = spec.progress;
    ts.fault = spec.fault;
    ts.raw_index_len = spec.raw_index_len;
    // TCP is admitted last because its key is built from the ids the UDP server has just handed
    // out.
    tcp_->admit(t.udp_ticket(), ts);
    std::lock_guard lk(mu_);
    issued_.push_back({t, spec});
    return t;
}

// A UDP session removes its ids from the server when it ends, so the same ids and secret are
// registered again here. A ticket that was revoked or never issued is ignored.
void TransferServer::reissue(const TransferTicket& ticket) {
    std::optional<TransferSpec> spec;
    {
        std::lock_guard lk(mu_);
        for (auto& i : issued_)
            if (i.ticket.ids == ticket.ids) spec = i.spec;
    }
    if (spec) udp_->issue(udp_spec(*spec, ticket));
}

void TransferServer::revoke(const TransferTicket& ticket) {
    {
        std::lock_guard lk(mu_);
        std::erase_if(issued_, [&](const Issued& i) { return i.ticket.ids == ticket.ids; });
    }
    udp_->revoke(ticket.udp_ticket());
    tcp_->revoke(ticket.udp_ticket());
}

std::optional<TransferResult> TransferServer::wait_result(const TransferTicket& ticket,
                                                          uint64_t timeout_ns) {
    const uint64_t deadline = mono_now_ns() + timeout_ns;
    const UdpTicket key = ticket.udp_ticket();
    for (;;) {
        const uint64_t now = mono_now_ns();
        // TCP gets the wait and UDP a check without waiting, so a 50 ms timeout runs in slices of
        // about 20, 20 and 10 ms. A zero timeout still asks both once.
        const uint64_t slice = std::min<uint64_t>(20'000'000, deadline > now ? deadline - now : 0);
        if (auto r = tcp_->wait_result(key, slice)) {
            // Braced initializers run left to right, so the error is copied before the result is
            // moved from.
            TransferResult out{"tcp", r->error, std::nullopt, std::move(*r)};
            return out;
        }
        if (auto r = udp_->wait_result(key, 0)) {
            TransferResult out{"udp", r->error, std::move(*r), std::nullopt};
            return out;
        }
        if (mono_now_ns() >= deadline) return std::nullopt;
    }
}

}  // namespace vantoro::testserver
