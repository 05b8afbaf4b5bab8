#include "vantoro/testserver/udp_server.hpp"

#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "vantoro/engine/engine.hpp"
#include "vantoro/proto/hello_body.hpp"
#include "vantoro/proto/hello_packet.hpp"
#include "vantoro/proto/packet_header.hpp"
#include "vantoro/proto/random.hpp"
#include "vantoro/testserver/served_item.hpp"
#include "vantoro/testserver/upload_handler.hpp"
#include "vantoro/util/clock.hpp"

namespace vantoro::testserver {

// One lane's inbox: the server's end of a datagram socket pair whose other end
// is the lane's socket. Closed when the last delivery that holds it is done.
struct Inbox {
    int fd = -1;
    ~Inbox() {
        if (fd >= 0) ::close(fd);
    }
};

using engine::LaneConn;
using engine::SocketAddress;

namespace {

constexpr size_t kInboxBytes = 32 * 1024 * 1024;

long sent_or_errno(long r) {
    return r < 0 ? -static_cast<long>(errno) : r;
}

// Sockets that share the port: the port's own and its lanes'. Any socket of
// the same user may join the port this way; a test server accepts that.
class ReusePortSys final : public engine::UdpSys {
  public:
    int open_udp(int family) override {
        int fd = engine::UdpSys::open_udp(family);
        if (fd < 0) return fd;
        int one = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
            int err = errno;
            ::close(fd);
            return -err;
        }
        return fd;
    }
};

using Caught = std::vector<std::pair<std::vector<uint8_t>, SocketAddress>>;

// Everything queued on the socket, one datagram at a time, with its senders.
// `segments` is what one receive can hand over (see LaneSocket::recv_segments).
void drain_socket(int fd, uint64_t segments, Caught& out) {
    engine::LaneSocket view;
    view.handle = fd;
    view.recv_segments = segments;
    auto pool = engine::alloc_recv_buffers(segments, 65535);
    for (;;) {
        auto n = engine::udp_recv_batch(view, pool);
        if (!n || *n == 0) break;
        for (size_t i = 0; i < *n; ++i) {
            auto d = pool.datagram(i);
            out.push_back({std::vector<uint8_t>(d.begin(), d.end()), pool.entries[i].from});
        }
    }
    view.handle = -1;  // the caller's socket stays open
}

// Puts received message `from` in the place of `to`: both point into the
// same pool, with room of the same size.
void move_message(mmsghdr& to, const mmsghdr& from) {
    msghdr& t = to.msg_hdr;
    const msghdr& f = from.msg_hdr;
    std::memcpy(t.msg_iov[0].iov_base, f.msg_iov[0].iov_base,
                std::min<size_t>(from.msg_len, f.msg_iov[0].iov_len));
    to.msg_len = from.msg_len;
    if (t.msg_name && f.msg_name) std::memcpy(t.msg_name, f.msg_name, f.msg_namelen);
    t.msg_namelen = f.msg_namelen;
    if (t.msg_control && f.msg_control) std::memcpy(t.msg_control, f.msg_control, f.msg_controllen);
    t.msg_controllen = f.msg_controllen;
    t.msg_flags = f.msg_flags;
}

}  // namespace

// The socket layer of the server's lanes: they receive from their inbox and
// send through the shared port, impaired when the server says so.
class UdpServer::LaneSys final : public engine::UdpSys {
  public:
    LaneSys(int port_fd, Impairer& out, DelayLine& line, bool offload)
        : port_(port_fd), out_(out), line_(line), offload_(offload) {}

    long send_to(int, const void* buf, size_t len, const sockaddr* to, socklen_t tl) override {
        if (!out_.active()) return sent_or_errno(::sendto(port_, buf, len, MSG_DONTWAIT, to, tl));
        auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(buf),
                                                            static_cast<const uint8_t*>(buf) + len);
        sockaddr_storage dest{};
        std::memcpy(&dest, to, tl);
        int port = port_;
        out_.pass(line_, [port, bytes, dest, tl] {
            ::sendto(port, bytes->data(), bytes->size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&dest), tl);
        });
        return static_cast<long>(len);
    }

    long send_message(int fd, const msghdr* msg) override {
        if (!offload_) return -EINVAL;
        if (!out_.active()) return sent_or_errno(::sendmsg(port_, msg, MSG_DONTWAIT));
        // Impaired: every datagram of the burst meets its own fate.
        size_t segment = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(msg), c))
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
                uint16_t v;
                std::memcpy(&v, CMSG_DATA(c), sizeof v);
                segment = v;
            }
        const auto* base = static_cast<const uint8_t*>(msg->msg_iov[0].iov_base);
        size_t total = msg->msg_iov[0].iov_len;
        if (segment == 0) segment = total;
        for (size_t off = 0; off < total; off += segment)
            send_to(fd, base + off, std::min(segment, total - off),
                    static_cast<const sockaddr*>(msg->msg_name), msg->msg_namelen);
        return static_cast<long>(total);
    }

    int set_option(int, int level, int name, const void*, socklen_t) override {
        return level == SOL_UDP && name == UDP_SEGMENT ? -ENOPROTOOPT : 0;
    }
    int get_option(int, int, int, void*, socklen_t*) override { return -ENOPROTOOPT; }
    // Once the server stops, every lane's receive fails and no wait lasts:
    // its session ends at once instead of waiting for a peer that may be gone.
    int receive_many(int fd, mmsghdr* msgs, unsigned count) override {
        if (stopping_.load()) return -ESHUTDOWN;
        return engine::UdpSys::receive_many(fd, msgs, count);
    }
    int wait_ready(pollfd* fds, nfds_t count, const timespec* timeout) override {
        if (stopping_.load()) {
            for (nfds_t i = 0; i < count; ++i) fds[i].revents = fds[i].events;
            return static_cast<int>(count);
        }
        return engine::UdpSys::wait_ready(fds, count, timeout);
    }
    void stop() { stopping_ = true; }
    // Server lanes have no address of their own to be woken at.
    int local_name(int, sockaddr*, socklen_t*) override { return -ENOTSOCK; }

  private:
    std::atomic<bool> stopping_{false};
    int port_;
    Impairer& out_;
    DelayLine& line_;
    bool offload_;
};

// A lane's socket of its own on the port, connected to the lane's peer. The
// system hands it every datagram of that peer, hellos and probes included;
// they are answered as the port would, at once: by the lane as it reads, and
// by the port's thread whenever no lane reads (before the lane's first read,
// and after the lane let go of the socket, which stays on the port until its
// session ends so the peer's stragglers do not land among other sessions').
class UdpServer::LaneWatch final : public engine::UdpSys {
  public:
    LaneWatch(UdpServer& server, int fd, uint64_t segments, const SocketAddress& peer)
        : server_(server), segments_(segments), fd_(fd), peer_(peer) {}
    ~LaneWatch() override {
        if (fd_ >= 0) ::close(fd_);
    }

    int receive_many(int fd, mmsghdr* msgs, unsigned count) override {
        if (server_.lanes_stopping_.load()) return -ESHUTDOWN;
        if (!lane_reads_.load(std::memory_order_acquire)) {
            // Waits for a read of the port's thread under way to end.
            std::lock_guard lk(mu_);
            lane_reads_.store(true, std::memory_order_release);
        }
        const int n = engine::UdpSys::receive_many(fd, msgs, count);
        if (n <= 0) return n;
        int kept = 0;
        for (int i = 0; i < n; ++i) {
            const msghdr& h = msgs[i].msg_hdr;
            std::span<const uint8_t> d(static_cast<const uint8_t*>(h.msg_iov[0].iov_base),
                                       std::min<size_t>(msgs[i].msg_len, h.msg_iov[0].iov_len));
            if (is_port_business(d)) {
                auto from = SocketAddress::from_raw(static_cast<const sockaddr*>(h.msg_name),
                                                    h.msg_namelen);
                server_.dispatch(d, from ? *from : SocketAddress());
                continue;
            }
            if (kept != i) move_message(msgs[kept], msgs[i]);
            ++kept;
        }
        return kept;
    }
    int wait_ready(pollfd* fds, nfds_t count, const timespec* timeout) override {
        if (server_.lanes_stopping_.load()) {
            for (nfds_t i = 0; i < count; ++i) fds[i].revents = fds[i].events;
            return static_cast<int>(count);
        }
        return engine::UdpSys::wait_ready(fds, count, timeout);
    }
    // Sends to the connected peer name no destination: the system then takes
    // the route it keeps for the connection instead of looking one up for
    // every burst.
    long send_message(int fd, const msghdr* msg) override {
        if (!is_peer(msg->msg_name, msg->msg_namelen)) return engine::UdpSys::send_message(fd, msg);
        msghdr connected = *msg;
        connected.msg_name = nullptr;
        connected.msg_namelen = 0;
        return engine::UdpSys::send_message(fd, &connected);
    }
    long send_to(int fd, const void* buf, size_t len, const sockaddr* to,
                 socklen_t tolen) override {
        if (is_peer(to, tolen)) return engine::UdpSys::send_to(fd, buf, len, nullptr, 0);
        return engine::UdpSys::send_to(fd, buf, len, to, tolen);
    }
    // A wake-up sent to the lane's address would come from another peer,
    // which a connected socket never hears.
    int local_name(int, sockaddr*, socklen_t*) override { return -ENOTSOCK; }
    // The lane is done with the socket: the port's thread reads it from now on.
    int close_fd(int) override {
        {
            std::lock_guard lk(mu_);
            lane_reads_.store(false, std::memory_order_release);
            given_back_ = true;
            lane_next_ = false;
        }
        server_.wake_port();
        return 0;
    }

    // The socket, while the port's thread should wait on it; otherwise -1.
    int watched_fd() {
        std::lock_guard lk(mu_);
        return fd_ >= 0 && !lane_reads_.load() && !lane_next_ ? fd_ : -1;
    }
    // On the port's thread: what it may take now. Before the lane's first
    // read that is the hellos and probes at the head of the queue; the first
    // datagram of the lane's own business waits for the lane, with all after it.
    void read_for_port(Caught& out) {
        std::lock_guard lk(mu_);
        if (fd_ < 0 || lane_reads_.load()) return;
        if (given_back_) {
            drain_socket(fd_, segments_, out);
            return;
        }
        // As much as the header's reading asks for; the rest stays queued.
        uint8_t head[proto::kMinDatagramLen];
        for (;;) {
            ssize_t n = ::recv(fd_, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            std::span<const uint8_t> d(head, static_cast<size_t>(n));
            const bool lane_packet = proto::decode_header(d).has_value();
            if (lane_packet && !is_port_business(d)) {
                lane_next_ = true;
                return;
            }
            // Port business is answered; what no lane could read is dropped.
            if (!take_one(lane_packet ? &out : nullptr)) return;
        }
    }
    // The session ended: what is left is the port's, and the socket goes.
    void close(Caught& out) {
        std::lock_guard lk(mu_);
        if (fd_ < 0) return;
        drain_socket(fd_, segments_, out);
        ::close(fd_);
        fd_ = -1;
    }
    // The server stops: a lane waiting on the socket wakes up.
    void wake_lane() {
        std::lock_guard lk(mu_);
        if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RD);
    }

  private:
    static bool is_port_business(std::span<const uint8_t> d) {
        auto header = proto::decode_header(d);
        return header && (header->kind == static_cast<uint8_t>(proto::PacketKind::Hello) ||
                          header->kind == static_cast<uint8_t>(proto::PacketKind::RouteProbe));
    }
    bool is_peer(const void* name, socklen_t len) const {
        if (name == nullptr) return false;
        auto to = SocketAddress::from_raw(static_cast<const sockaddr*>(name), len);
        return to && *to == peer_;
    }
    // The datagram at the head, into `out` unless null: whether there was one.
    bool take_one(Caught* out) {
        std::vector<uint8_t> buf(65536);
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n;
        do {
            n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return false;
        if (!out) return true;
        buf.resize(static_cast<size_t>(n));
        auto address = SocketAddress::from_raw(reinterpret_cast<const sockaddr*>(&from), len);
        out->push_back({std::move(buf), address ? *address : SocketAddress()});
        return true;
    }

    UdpServer& server_;
    const uint64_t segments_;
    std::mutex mu_;
    std::atomic<bool> lane_reads_{false};
    bool given_back_ = false;  // the lane closed its end
    bool lane_next_ = false;   // the lane's own business waits at the head
    int fd_;
    const SocketAddress peer_;  // what the socket is connected to
};

struct UdpServer::Exchange {
    proto::Nonce client_nonce{};
    proto::Nonce server_nonce{};
    proto::SessionMaster master{};
};

struct UdpServer::Session {
    UdpSessionSpec spec;
    UdpTicket ticket;
    std::mutex mu;
    std::condition_variable ended;
    uint64_t lanes_wanted = 0;
    std::vector<std::optional<Exchange>> exchanges;
    std::vector<std::optional<LaneConn>> lanes;
    std::vector<std::shared_ptr<Inbox>> inboxes;
    // The lanes' own sockets, kept on the port until the session ends.
    std::vector<std::shared_ptr<LaneWatch>> watches;
    bool started = false;
    std::thread runner;
    std::optional<UdpSessionResult> result;
};

Result<std::unique_ptr<UdpServer>> UdpServer::start(Options options) {
    std::unique_ptr<UdpServer> s(new UdpServer());
    s->options_ = options;
    s->reuse_sys_ = std::make_unique<ReusePortSys>();
    auto sock = VT_TRY(engine::open_lane_socket(options.bind, *s->reuse_sys_));
    sock.sys = &engine::system_udp();
    s->address_ = VT_TRY(engine::lane_local_address(sock));
    {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getsockname(sock.handle, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
            return fail_os(errno);
        auto bound = SocketAddress::from_raw(reinterpret_cast<const sockaddr*>(&ss), len);
        if (!bound) return fail("cannot read the UDP port's address");
        s->bound_ = *bound;
    }
    if (!options.bind.is_unspecified()) {
        s->address_ = options.bind;
        s->address_.set_port(engine::lane_local_address(sock)->port());
    }
    s->fd_ = std::exchange(sock.handle, -1);
    s->port_segments_ = sock.recv_segments;
    s->line_ = std::make_unique<DelayLine>();
    s->inbound_ = std::make_unique<Impairer>(options.impairment, 1);
    s->outbound_ = std::make_unique<Impairer>(options.impairment, 2);
    s->lane_sys_ = std::make_unique<LaneSys>(s->fd_, *s->outbound_, *s->line_, options.offload);
    s->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->wake_fd_ < 0) return fail_os(errno);
    s->thread_ = std::thread([raw = s.get()] { raw->run(); });
    return s;
}

UdpServer::~UdpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    lane_sys_->stop();
    lanes_stopping_ = true;
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard lk(mu_);
        all = sessions_;
    }
    for (auto& s : all) {
        std::thread t;
        {
            std::lock_guard lk(s->mu);
            // A lane waiting on its inbox wakes up to find the server stopping.
            for (auto& inbox : s->inboxes)
                if (inbox) (void)::send(inbox->fd, "", 0, MSG_DONTWAIT);
            for (auto& w : s->watches) w->wake_lane();
            t = std::move(s->runner);
        }
        if (t.joinable()) t.join();
    }
    line_.reset();
    if (fd_ >= 0) ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void UdpServer::set_impairment(const Impairment& impairment) {
    inbound_->set(impairment, 1);
    outbound_->set(impairment, 2);
}

UdpTicket UdpServer::issue(const UdpSessionSpec& spec) {
    auto s = std::make_shared<Session>();
    s->spec = spec;
    if (spec.secret)
        s->ticket.secret = *spec.secret;
    else
        proto::random_bytes(s->ticket.secret);
    s->ticket.address = address_;
    std::lock_guard lk(mu_);
    // Given ids must be consecutive: a lane's index is its distance from the first.
    const size_t count = spec.ids.empty() ? std::max<size_t>(spec.lane_ids, 1) : spec.ids.size();
    const uint32_t first = spec.ids.empty() ? next_id_ : spec.ids.front();
    for (size_t i = 0; i < count; ++i) {
        uint32_t id = first + static_cast<uint32_t>(i);
        s->ticket.ids.push_back(id);
        by_id_[id] = s;
    }
    if (spec.ids.empty()) next_id_ += static_cast<uint32_t>(count);
    s->exchanges.resize(s->ticket.ids.size());
    s->lanes.resize(s->ticket.ids.size());
    s->inboxes.resize(s->ticket.ids.size());
    sessions_.push_back(s);
    return s->ticket;
}

void UdpServer::revoke(const UdpTicket& ticket) {
    std::lock_guard lk(mu_);
    for (uint32_t id : ticket.ids) {
        auto it = by_id_.find(id);
        if (it != by_id_.end() && it->second->ticket.secret == ticket.secret) by_id_.erase(it);
    }
}

std::optional<UdpSessionResult> UdpServer::wait_result(const UdpTicket& ticket,
                                                       uint64_t timeout_ns) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lk(mu_);
        for (auto& c : sessions_)
            if (c->ticket.ids == ticket.ids) s = c;
    }
    if (!s) return std::nullopt;
    std::unique_lock lk(s->mu);
    if (!s->ended.wait_for(lk, std::chrono::nanoseconds(timeout_ns),
                           [&] { return s->result.has_value(); }))
        return std::nullopt;
    return s->result;
}

void UdpServer::run() {
    auto pool = engine::alloc_recv_buffers(port_segments_, 4096);
    engine::LaneSocket port;
    port.handle = fd_;
    port.recv_segments = port_segments_;
    // Datagrams of one batch for one inbox go in with one call while nothing
    // is impaired.
    std::vector<std::pair<std::shared_ptr<Inbox>, std::vector<iovec>>> batches;
    std::vector<pollfd> polled;
    std::vector<std::shared_ptr<LaneWatch>> watched;
    std::vector<std::shared_ptr<LaneWatch>> ready;
    while (!stop_) {
        polled.assign({{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}});
        watched.clear();
        {
            std::lock_guard lk(watch_mu_);
            for (const auto& w : watches_) {
                const int fd = w->watched_fd();
                if (fd < 0) continue;
                polled.push_back({fd, POLLIN, 0});
                watched.push_back(w);
            }
        }
        if (::poll(polled.data(), polled.size(), 50) > 0) {
            if (polled[1].revents) {
                uint64_t count;
                (void)::read(wake_fd_, &count, sizeof count);
            }
            ready.clear();
            for (size_t i = 0; i < watched.size(); ++i)
                if (polled[i + 2].revents) ready.push_back(watched[i]);
            if (!ready.empty()) {
                auto caught = read_watched(ready);
                if (!options_.silent)
                    for (const auto& [bytes, sender] : caught) dispatch(bytes, sender);
            }
        }
        auto n = engine::udp_recv_batch(port, pool);
        if (!n) break;
        if (options_.silent) continue;
        bool direct = !inbound_->active();
        batches.clear();
        for (size_t i = 0; i < *n; ++i) {
            std::span<const uint8_t> d = pool.datagram(i);
            auto header = proto::decode_header(d);
            if (!header) continue;
            if (header->kind == static_cast<uint8_t>(proto::PacketKind::Hello)) {
                on_hello(d, pool.entries[i].from);
                continue;
            }
            if (header->kind == static_cast<uint8_t>(proto::PacketKind::RouteProbe)) {
                on_probe(d, pool.entries[i].from);
                continue;
            }
            auto inbox = inbox_of(header->conn_id);
            if (!inbox) continue;
            if (!direct) {
                deliver(inbox, d);
                continue;
            }
            auto it = std::find_if(batches.begin(), batches.end(),
                                   [&](const auto& b) { return b.first == inbox; });
            if (it == batches.end()) {
                batches.push_back({inbox, {}});
                it = batches.end() - 1;
            }
            it->second.push_back({const_cast<uint8_t*>(d.data()), d.size()});
        }
        for (auto& [inbox, vecs] : batches) {
            std::vector<mmsghdr> msgs(vecs.size());
            for (size_t k = 0; k < vecs.size(); ++k) {
                msgs[k].msg_hdr = {};
                msgs[k].msg_hdr.msg_iov = &vecs[k];
                msgs[k].msg_hdr.msg_iovlen = 1;
            }
            (void)::sendmmsg(inbox->fd, msgs.data(), static_cast<unsigned>(msgs.size()),
                             MSG_DONTWAIT);
        }
    }
    port.handle = -1;  // the server closes the port itself
}

std::shared_ptr<Inbox> UdpServer::inbox_of(uint32_t conn_id) {
    std::lock_guard lk(mu_);
    auto it = by_id_.find(conn_id);
    if (it == by_id_.end()) return nullptr;
    auto& s = it->second;
    std::lock_guard slk(s->mu);
    return s->inboxes[conn_id - s->ticket.ids[0]];
}

void UdpServer::dispatch(std::span<const uint8_t> d, const SocketAddress& from) {
    auto header = proto::decode_header(d);
    if (!header) return;
    if (header->kind == static_cast<uint8_t>(proto::PacketKind::Hello)) {
        on_hello(d, from);
    } else if (header->kind == static_cast<uint8_t>(proto::PacketKind::RouteProbe)) {
        on_probe(d, from);
    } else if (auto inbox = inbox_of(header->conn_id)) {
        deliver(inbox, d);
    }
}

Caught UdpServer::give_own_sockets(Session& s) {
    Caught caught;
    for (size_t i = 0; i < s.lanes_wanted; ++i) {
        LaneConn& lane = *s.lanes[i];
        auto sock = engine::open_lane_socket(bound_, *reuse_sys_);
        if (!sock) continue;  // this lane keeps its inbox
        if (::connect(sock->handle, lane.peer_addr.raw(), lane.peer_addr.raw_len()) != 0) continue;
        // Until it was connected, the system could hand this socket the
        // datagrams of any peer of the port.
        drain_socket(sock->handle, sock->recv_segments, caught);
        auto watch =
            std::make_shared<LaneWatch>(*this, sock->handle, sock->recv_segments, lane.peer_addr);
        sock->sys = watch.get();
        lane.socket = std::move(*sock);
        s.inboxes[i].reset();
        s.watches.push_back(watch);
        std::lock_guard lk(watch_mu_);
        watches_.push_back(std::move(watch));
    }
    if (!s.watches.empty()) wake_port();
    return caught;
}

void UdpServer::wake_port() {
    const uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
}

Caught UdpServer::read_watched(const std::vector<std::shared_ptr<LaneWatch>>& ready) {
    Caught caught;
    for (const auto& w : ready) w->read_for_port(caught);
    return caught;
}

void UdpServer::deliver(const std::shared_ptr<Inbox>& inbox, std::span<const uint8_t> datagram) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(datagram.begin(), datagram.end());
    inbound_->pass(*line_, [inbox, bytes] {
        (void)::send(inbox->fd, bytes->data(), bytes->size(), MSG_DONTWAIT);
    });
}

bool UdpServer::nonce_is_new(const proto::Secret& ticket, const proto::Nonce& nonce) {
    std::lock_guard lk(nonces_mu_);
    return nonces_seen_[ticket].insert(nonce).second;
}

void UdpServer::on_hello(std::span<const uint8_t> datagram, const SocketAddress& from) {
    ++hellos_;
    auto header = proto::decode_header(datagram);
    std::shared_ptr<Session> s;
    {
        std::lock_guard lk(mu_);
        auto it = by_id_.find(header->conn_id);
        if (it == by_id_.end()) return;
        s = it->second;
    }
    auto hello = proto::open_hello(s->ticket.secret, datagram);
    if (!hello) return;
    size_t index = hello->conn_id - s->ticket.ids[0];
    bool start = false;
    Exchange ex;
    Caught caught;
    {
        std::lock_guard lk(s->mu);
        auto& known = s->exchanges[index];
        if (known && known->client_nonce == hello->client_nonce) {
            ex = *known;
        } else if (s->started) {
            return;
        } else if (!nonce_is_new(s->ticket.secret, hello->client_nonce)) {
            return;  // a hello replayed from an earlier exchange of this ticket
        } else {
            ex.client_nonce = hello->client_nonce;
            proto::random_bytes(ex.server_nonce);
            ex.master = proto::session_master(s->ticket.secret, ex.client_nonce, ex.server_nonce);
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
                return;
            int big = static_cast<int>(kInboxBytes);
            for (int fd : pair) {
                if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
                if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
                    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
            }
            engine::LaneSocket sock;
            sock.handle = pair[0];
            sock.sys = lane_sys_.get();
            sock.max_segments = engine::kMaxOffloadSegments;
            auto inbox = std::make_shared<Inbox>();
            inbox->fd = pair[1];
            auto body = proto::hello_body_from_json(hello->json);
            std::vector<std::string> features = body ? body->feat : std::vector<std::string>{};
            s->lanes[index] = engine::make_lane_conn(
                ex.master, engine::LaneRole::Server, std::move(sock), from, hello->conn_id,
                datagram.size(), std::move(features), mono_now_ns());
            s->inboxes[index] = inbox;
            known = ex;
            if (index == 0)
                s->lanes_wanted = std::clamp<uint64_t>(body && body->lanes ? *body->lanes : 1, 1,
                                                       s->ticket.ids.size());
        }
        if (!s->started && s->lanes_wanted > 0) {
            start = true;
            for (size_t i = 0; i < s->lanes_wanted; ++i) start = start && s->lanes[i].has_value();
            if (start) {
                s->started = true;
                // Before the last reply: the peer sends nothing to a lane
                // before every lane is answered.
                if (options_.offload && !inbound_->active() && !outbound_->active())
                    caught = give_own_sockets(*s);
            }
        }
    }
    for (const auto& [bytes, sender] : caught) dispatch(bytes, sender);
    proto::HelloBody reply_body;
    reply_body.ids = s->ticket.ids;
    reply_body.feat = {"pace", "until", "checkprog"};
    auto reply = proto::seal_hello_reply(ex.master, ex.server_nonce, hello->conn_id, hello->pn,
                                         datagram.size(), proto::hello_body_to_json(reply_body));
    if (reply && hellos_.load() > options_.drop_hello_replies) {
        ::sendto(fd_, reply->data(), reply->size(), MSG_DONTWAIT, from.raw(), from.raw_len());
        ++replies_;
    }
    if (start) start_session(s);
}

void UdpServer::set_probe_script(const ProbeScript& script) {
    std::lock_guard lk(probe_mu_);
    probe_script_ = script;
    probes_ = 0;
}

void UdpServer::on_probe(std::span<const uint8_t> datagram, const SocketAddress& from) {
    const auto ask = proto::read_probe_head(datagram);
    if (!ask || ask->flags != proto::kProbeAskFlags) return;
    proto::Secret secret{};
    {
        std::lock_guard lk(mu_);
        auto it = by_id_.find(ask->lane_id);
        // Only a ticket's first lane is probed.
        if (it == by_id_.end() || it->second->ticket.ids.front() != ask->lane_id) return;
        secret = it->second->ticket.secret;
    }
    if (!proto::probe_opens(proto::probe_keys(secret, ask->nonce).ask, datagram)) return;
    ProbeScript script;
    {
        std::lock_guard lk(probe_mu_);
        script = probe_script_;
    }
    const uint64_t number = ++probes_;
    for (const auto& reply : probe_replies(script, number, secret, *ask))
        ::sendto(fd_, reply.data(), reply.size(), MSG_DONTWAIT, from.raw(), from.raw_len());
}

size_t UdpServer::runner_threads() const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& s : sessions_) {
        std::lock_guard slk(s->mu);
        n += s->runner.joinable() ? 1 : 0;
    }
    return n;
}

void UdpServer::join_finished_runners() {
    std::vector<std::thread> finished;
    {
        std::lock_guard lk(mu_);
        for (auto& s : sessions_) {
            std::lock_guard slk(s->mu);
            if (s->result && s->runner.joinable()) finished.push_back(std::move(s->runner));
        }
    }
    // Past their result, these threads only let go of what they held.
    for (auto& t : finished) t.join();
}

void UdpServer::start_session(const std::shared_ptr<Session>& s) {
    // Sessions that ended give their threads back, so a long-running server
    // holds threads only for the sessions under way.
    join_finished_runners();
    std::lock_guard lk(s->mu);
    std::vector<LaneConn> lanes;
    for (size_t i = 0; i < s->lanes_wanted; ++i) lanes.push_back(std::move(*s->lanes[i]));
    s->runner = std::thread([this, s, lanes = std::move(lanes)]() mutable {
        UdpSessionResult result;
        result.lanes = lanes.size();
        if (s->spec.direction == UdpDirection::Download) {
            auto source = open_served_item(s->spec.path, s->spec.raw_index_len);
            if (!source) {
                result.error = source.error().to_string();
            } else {
                engine::SendLaneSettings settings;
                settings.max_rate = s->spec.max_rate;
                settings.start_rate = s->spec.start_rate;
                settings.batch_segments = s->spec.batch_segments;
                settings.progress = s->spec.progress;
                settings.resume = true;
                auto served = apply_session_fault(std::move(*source), s->spec.fault);
                auto run = engine::run_send_lanes(std::move(lanes), *served, settings);
                if (run.result)
                    result.sent = *run.result;
                else
                    result.error = run.result.error().to_string();
            }
        } else {
            UploadHandler handler(s->spec.path, s->spec.name);
            engine::ReceiveLanesSettings settings;
            settings.progress = s->spec.progress;
            settings.verify = true;
            if (auto fill = s->spec.local_fill) {
                {
                    std::lock_guard flk(fill->lock);
                    fill->filled.clear();
                    fill->position = engine::kUnknown;
                    fill->counter = 0;
                    fill->mode = engine::UntilMode::NotYetKnown;
                }
                settings.local_fill = fill;
            }
            auto run = engine::run_receive_lanes(std::move(lanes), handler, settings);
            if (run.result)
                result.received = *run.result;
            else
                result.error = run.result.error().to_string();
        }
        // Lanes never run (a source that did not open) let go of their
        // sockets here, while the sockets' watches still exist.
        lanes.clear();
        {
            // The lanes let go of their sockets; what the port's thread did
            // not read yet is answered before the port takes over.
            std::vector<std::shared_ptr<LaneWatch>> own;
            {
                std::lock_guard slk(s->mu);
                own.swap(s->watches);
            }
            {
                std::lock_guard wlk(watch_mu_);
                std::erase_if(watches_, [&](const auto& w) {
                    return std::find(own.begin(), own.end(), w) != own.end();
                });
            }
            Caught caught;
            for (auto& w : own) w->close(caught);
            for (const auto& [bytes, sender] : caught) dispatch(bytes, sender);
        }
        {
            std::lock_guard mlk(mu_);
            for (uint32_t id : s->ticket.ids) by_id_.erase(id);
        }
        std::lock_guard slk(s->mu);
        for (auto& inbox : s->inboxes) inbox.reset();
        s->result = std::move(result);
        s->ended.notify_all();
    });
}

}  // namespace vantoro::testserver
