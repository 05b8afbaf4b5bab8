/*
 * Accepts TCP connections, groups them into sessions by their hello records, and runs each
 * complete session on a thread of its own. A single loop thread owns the pending connections and
 * the half-built groups, which therefore need no lock. The admitted tickets, live sockets and
 * session threads are shared and guarded by mu_. A ticket must be admitted before its streams send
 * their records, or they are refused; results then queue up at the ticket until wait_result takes
 * them.
 */
#include "vantoro/testserver/tcp_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "vantoro/proto/random.hpp"
#include "vantoro/testserver/stream_session.hpp"
#include "vantoro/util/byte_order.hpp"
#include "vantoro/util/clock.hpp"

namespace vantoro::testserver {

using engine::SocketAddress;
using engine::StreamSocket;
using engine::StreamSocketPtr;

namespace {

// The session id stands in bytes 4 to 7, highest byte first: 00 00 01 02 is 258. It is read before
// the record is opened, because it picks the secret needed for that.
uint32_t record_session_id(const engine::StreamHelloRecord& r) {
    return static_cast<uint32_t>(get_be(r.data() + 4, 4));
}

// How long the port rests after the system ran out of descriptors.
constexpr uint64_t kAcceptPauseNs = 100'000'000;

bool set_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

Result<std::unique_ptr<TcpServer>> TcpServer::start(Options options) {
    std::unique_ptr<TcpServer> s(new TcpServer());
    s->options_ = std::move(options);
    const SocketAddress& bind = s->options_.bind;
    const int fd = ::socket(bind.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(Error::os(errno).context("cannot open the TCP transfer port"));
    // Stored at once, so that on the failures below the destructor closes the descriptor.
    s->listen_fd_ = fd;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, bind.raw(), bind.raw_len()) != 0 || ::listen(fd, 256) != 0)
        return fail(Error::os(errno).context("cannot listen on TCP " + bind.to_string()));
    // Binding to port 0 lets the system choose, so the real port is read back. An unspecified
    // address becomes loopback, since clients cannot connect to "any address" portably.
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return fail(Error::os(errno).context("cannot read the TCP transfer port's address"));
    auto actual = SocketAddress::from_raw(reinterpret_cast<sockaddr*>(&local), len);
    if (!actual) return fail("cannot read the TCP transfer port's address");
    s->address_ = bind.is_unspecified() ? actual->loopback_if_unspecified() : bind;
    s->address_.set_port(actual->port());
    // The thread starts last because the loop reads the fields set above. The raw pointer stays
    // valid, as the destructor joins the thread.
    s->thread_ = std::thread([raw = s.get()] { raw->run(); });
    return s;
}

TcpServer::~TcpServer() {
    stop_ = true;
    // After this join nothing else touches pending_ and groups_, and no new session can start.
    if (thread_.joinable()) thread_.join();
    for (auto& p : pending_) ::close(p.fd);
    pending_.clear();
    groups_.clear();
    std::vector<std::thread> runners;
    {
        std::lock_guard lk(mu_);
        // Sessions still running end when their streams go down.
        for (auto& w : live_)
            if (auto sock = w.lock()) sock->shutdown_both();
        runners = std::move(runners_);
    }
    // The threads are joined without mu_, because a session takes that lock to store its result;
    // joining under it would deadlock.
    for (auto& t : runners)
        if (t.joinable()) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void TcpServer::admit(const UdpTicket& ticket, const TcpSessionSpec& spec) {
    auto a = std::make_shared<Admitted>();
    a->ticket = ticket;
    a->spec = spec;
    std::lock_guard lk(mu_);
    // Admitting another ticket with the same first id replaces the entry. Sessions and waiters
    // that hold the old one keep it alive.
    admitted_[ticket.ids.front()] = std::move(a);
}

void TcpServer::revoke(const UdpTicket& ticket) {
    std::lock_guard lk(mu_);
    auto it = admitted_.find(ticket.ids.front());
    // The secret is compared so that revoking an old ticket does not remove a newer one under the
    // same id.
    if (it != admitted_.end() && it->second->ticket.secret == ticket.secret) admitted_.erase(it);
}

std::optional<TcpSessionResult> TcpServer::wait_result(const UdpTicket& ticket,
                                                       uint64_t timeout_ns) {
    std::unique_lock lk(mu_);
    auto it = admitted_.find(ticket.ids.front());
    if (it == admitted_.end()) return std::nullopt;
    // The shared pointer keeps the entry alive while the wait gives up the lock, even if the
    // ticket is revoked meanwhile. An unknown ticket returns at once, without waiting.
    auto a = it->second;
    if (!ended_.wait_for(lk, std::chrono::nanoseconds(timeout_ns),
                         [&] { return !a->results.empty(); }))
        return std::nullopt;
    TcpSessionResult r = std::move(a->results.front());
    // Each call takes one result, so a ticket used for two sessions needs two calls.
    a->results.pop_front();
    return r;
}

void TcpServer::run() {
    std::vector<pollfd> fds;
    while (!stop_) {
        fds.clear();
        // The port is not watched while the pending list is full or the
        // system has no descriptor to give: a readable port that cannot be
        // served would wake the loop at once, again and again.
        const bool take_more =
            pending_.size() < options_.max_pending && mono_now_ns() >= accept_paused_until_ns_;
        fds.push_back({listen_fd_, static_cast<short>(take_more ? POLLIN : 0), 0});
        for (auto& p : pending_) fds.push_back({p.fd, POLLIN, 0});
        // The 50 ms timeout lets the loop notice stop_ and expire old connections even when no
        // socket has news.
        const int n = ::poll(fds.data(), fds.size(), 50);
        const uint64_t now = mono_now_ns();
        if (n > 0) {
            // Records first: the list grows below.
            std::vector<Pending> done;
            // Entry i of fds belongs to pending_[i - 1], as the port takes place 0. So the list
            // must keep its order here: finished entries are just marked with fd -1 and erased
            // after the loop.
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                Pending& p = pending_[i - 1];
                // A record may arrive in pieces, so got remembers how much is there. No more than
                // the rest of the record is read, because later bytes belong to the session.
                const ssize_t got =
                    ::recv(p.fd, p.record.data() + p.got, p.record.size() - p.got, 0);
                if (got > 0) {
                    p.got += static_cast<size_t>(got);
                    if (p.got == p.record.size()) {
                        ++records_;
                        // The copy in done takes over the descriptor. Marking the original with -1
                        // removes it from the list without closing the connection.
                        done.push_back(p);
                        p.fd = -1;
                    }
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // Gone before its record was whole.
                    refuse(p.fd);
                    p.fd = -1;
                }
            }
            std::erase_if(pending_, [](const Pending& p) { return p.fd < 0; });
            for (auto& p : done) on_record(p.fd, p.record);
            if (fds[0].revents & POLLIN) {
                // Takes all waiting connections until accept4 fails or the list is full. The
                // failure for an empty queue just ends the loop, without a pause.
                while (pending_.size() < options_.max_pending) {
                    const int c =
                        ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (c < 0) {
                        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                            errno == ENOMEM)
                            accept_paused_until_ns_ = now + kAcceptPauseNs;
                        break;
                    }
                    ++accepted_;
                    pending_.push_back({c, {}, 0, now});
                }
            }
        }
        expire(now);
    }
}

void TcpServer::refuse(int fd) {
    ++refused_;
    ::close(fd);
}

void TcpServer::expire(uint64_t now) {
    const uint64_t limit = options_.handshake_timeout_ns;
    // The first test guards the unsigned subtraction. A group made in this round can be younger
    // than now: with now 100 and since 105, the difference would wrap to a huge number and expire
    // it at once.
    auto too_old = [&](uint64_t since) { return now > since && now - since > limit; };
    for (auto& p : pending_)
        if (too_old(p.since_ns)) {
            refuse(p.fd);
            p.fd = -1;
        }
    std::erase_if(pending_, [](const Pending& p) { return p.fd < 0; });
    // A handshake that never brought all its streams: its streams go down.
    std::erase_if(groups_, [&](auto& entry) { return too_old(entry.second.since_ns); });
}

// Takes over fd: it is either closed or kept as one stream of a group. The last missing stream
// starts the session.
void TcpServer::on_record(int fd, const engine::StreamHelloRecord& record) {
    std::shared_ptr<Admitted> admitted;
    {
        std::lock_guard lk(mu_);
        auto it = admitted_.find(record_session_id(record));
        if (it != admitted_.end()) admitted = it->second;
    }
    if (!admitted) return refuse(fd);
    auto hello = engine::open_stream_hello(admitted->ticket.secret, record);
    // Indexes count from 0, so with 4 streams 3 is the highest one allowed.
    if (!hello || hello->stream_count == 0 || hello->stream_count > engine::kMostStreams ||
        hello->stream_index >= hello->stream_count)
        return refuse(fd);
    // The client's nonce is part of the key, so two handshakes with the same ticket do not mix
    // their streams.
    const auto key = std::make_pair(hello->session_id, hello->client_nonce);
    auto it = groups_.find(key);
    if (it == groups_.end()) {
        Group g;
        // The nonce and master are made once, by the first stream to arrive, so that all streams
        // of the group share them.
        proto::random_bytes(g.server_nonce);
        g.master =
            proto::session_master(admitted->ticket.secret, hello->client_nonce, g.server_nonce);
        g.streams.resize(hello->stream_count);
        g.since_ns = mono_now_ns();
        it = groups_.emplace(key, std::move(g)).first;
    }
    Group& group = it->second;
    // A stream that names another count than the first one did, or a place already filled, is
    // refused; the group itself stays.
    if (group.streams.size() != hello->stream_count || group.streams[hello->stream_index])
        return refuse(fd);
    // The socket was accepted as non-blocking for the poll loop; the reply and the session use it
    // in blocking mode.
    if (!set_blocking(fd)) return refuse(fd);
    auto sock = std::make_shared<StreamSocket>(fd);
    const auto reply =
        engine::build_stream_reply(group.master, group.server_nonce, hello->stream_index);
    if (!sock->write_all(reply)) {
        // The StreamSocket owns the descriptor by now, so the refusal is counted here without
        // refuse, which would close it as well. The place in the group stays free.
        ++refused_;
        return;
    }
    group.streams[hello->stream_index] = std::move(sock);
    if (std::all_of(group.streams.begin(), group.streams.end(),
                    [](const StreamSocketPtr& s) { return s != nullptr; })) {
        // The group is moved out first, because erasing the entry destroys what the reference
        // points to.
        Group whole = std::move(group);
        groups_.erase(it);
        start_session(admitted, std::move(whole));
    }
}

void TcpServer::start_session(const std::shared_ptr<Admitted>& admitted, Group group) {
    ++started_;
    std::vector<engine::StreamConn> streams;
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < group.streams.size(); ++i) {
        live_.push_back(group.streams[i]);
        streams.push_back(engine::make_stream_conn(
            group.streams[i], group.master, static_cast<uint16_t>(i), engine::StreamRole::Server));
    }
    std::erase_if(live_, [](const auto& w) { return w.expired(); });
    // Sessions that ended give their threads back, so a long-running server
    // holds threads only for the sessions under way.
    std::erase_if(runners_, [&](std::thread& t) {
        if (std::find(finished_.begin(), finished_.end(), t.get_id()) == finished_.end())
            return false;
        // Joining under mu_ works here because a thread lists itself in finished_ as its last step
        // under that lock, and does not take it again.
        t.join();
        return true;
    });
    // Ids are dropped once their threads are joined: the system may reuse one, and a running
    // thread would then look finished.
    finished_.clear();
    // mu_ is still held here, so the new thread cannot report its end before it is in runners_.
    runners_.emplace_back([this, admitted, streams = std::move(streams)]() mutable {
        const size_t n = streams.size();
        TcpSessionResult result;
        result = options_.runner ? options_.runner(std::move(streams), admitted->spec)
                                 : run_stream_session(std::move(streams), admitted->spec);
        result.streams = n;
        std::lock_guard rlk(mu_);
        admitted->results.push_back(std::move(result));
        finished_.push_back(std::this_thread::get_id());
        // Waiters for different tickets share one condition variable, so all are woken and each
        // checks its own queue.
        ended_.notify_all();
    });
}

}  // namespace vantoro::testserver
