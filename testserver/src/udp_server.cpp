#include "vantoro/testserver/udp_server.hpp"

#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "vantoro/engine/conn/lane_conn.hpp"
#include "vantoro/engine/data/dispatch.hpp"
#include "vantoro/engine/data/file_source.hpp"
#include "vantoro/testserver/served_item.hpp"
#include "vantoro/engine/net/lane_socket.hpp"
#include "vantoro/engine/net/udp_io.hpp"
#include "vantoro/proto/hello_body.hpp"
#include "vantoro/proto/hello_packet.hpp"
#include "vantoro/proto/packet_header.hpp"
#include "vantoro/proto/random.hpp"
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
    bool started = false;
    std::thread runner;
    std::optional<UdpSessionResult> result;
};

Result<std::unique_ptr<UdpServer>> UdpServer::start(Options options) {
    std::unique_ptr<UdpServer> s(new UdpServer());
    s->options_ = options;
    auto sock = VT_TRY(engine::open_lane_socket(options.bind));
    s->address_ = VT_TRY(engine::lane_local_address(sock));
    if (!options.bind.is_unspecified()) {
        s->address_ = options.bind;
        s->address_.set_port(engine::lane_local_address(sock)->port());
    }
    s->fd_ = std::exchange(sock.handle, -1);
    s->line_ = std::make_unique<DelayLine>();
    s->inbound_ = std::make_unique<Impairer>(options.impairment, 1);
    s->outbound_ = std::make_unique<Impairer>(options.impairment, 2);
    s->lane_sys_ = std::make_unique<LaneSys>(s->fd_, *s->outbound_, *s->line_, options.offload);
    s->thread_ = std::thread([raw = s.get()] { raw->run(); });
    return s;
}

UdpServer::~UdpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    lane_sys_->stop();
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
            t = std::move(s->runner);
        }
        if (t.joinable()) t.join();
    }
    line_.reset();
    if (fd_ >= 0) ::close(fd_);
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
    auto pool = engine::alloc_recv_buffers(1, 4096);
    engine::LaneSocket port;
    port.handle = fd_;
    // Datagrams of one batch for one inbox go in with one call while nothing
    // is impaired.
    std::vector<std::pair<std::shared_ptr<Inbox>, std::vector<iovec>>> batches;
    while (!stop_) {
        engine::wait_lane_socket(port, 50'000'000);
        auto n = engine::udp_recv_batch(port, pool);
        if (!n) break;
        if (options_.silent) continue;
        bool direct = !inbound_->active();
        batches.clear();
        for (size_t i = 0; i < *n; ++i) {
            std::span<const uint8_t> d(pool.buffer(i), pool.entries[i].len);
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
            if (start) s->started = true;
        }
    }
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
                    fill->mode = 0;
                }
                settings.local_fill = fill;
            }
            auto run = engine::run_receive_lanes(std::move(lanes), handler, settings);
            if (run.result)
                result.received = *run.result;
            else
                result.error = run.result.error().to_string();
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
