#pragma once
// The test server's UDP transfer port. One UDP port serves every lane of every
// session, told apart by connection id. The port answers hellos (one server
// nonce per hello exchange, reused for every reply to a re-sent hello; a reply
// as long as the hello), and once all lanes of a session are open it runs the
// server's lanes with this engine's own sending or receiving lanes, keyed in
// the server's directions. Datagrams in both directions can be impaired.
// Unimpaired, each lane of a session that starts gets a socket of its own on
// the port, connected to the lane's peer, so the system hands each lane its
// datagrams instead of the port's one thread. A hello or probe that reaches
// such a socket is answered as the port would, at once: by the lane as it
// reads, and by the port's thread while no lane reads the socket.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/proto/keys.hpp"
#include "vantoro/testserver/impairment.hpp"
#include "vantoro/testserver/probe_responder.hpp"
#include "vantoro/testserver/session_fault.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::testserver {

struct Inbox;

// As the client sees it: a download is sent by the server.
enum class UdpDirection { Download, Upload };

struct UdpSessionSpec {
    UdpDirection direction = UdpDirection::Download;
    // Download: the file served. Upload: the folder the item is received into.
    std::filesystem::path path;
    // Upload: the name the item is stored under; the offered name when empty.
    std::string name;
    size_t lane_ids = 4;                // ids the ticket holds
    double max_rate = 3'125'000'000.0;  // bytes/s of the server's sending lanes
    double start_rate = 2'500'000.0;
    uint64_t batch_segments = 64;
    bool progress = false;
    // The wire secret and lane ids to issue under (a ticket served again, or
    // shared with the TCP port); fresh ones when left out.
    std::optional<proto::Secret> secret;
    std::vector<uint32_t> ids;
    // Download: ends the first session it meets after its byte count.
    std::shared_ptr<SessionFault> fault;
    // Download: `path` holds packed bytes offered as a tree with this index length.
    std::optional<uint64_t> raw_index_len;
    // Upload: ranges that arrive by another route, taken in by the session
    // as written; set fresh when each session starts.
    std::shared_ptr<engine::LocalFill> local_fill{};
};

struct UdpTicket {
    proto::Secret secret{};
    std::vector<uint32_t> ids;
    engine::SocketAddress address;
};

struct UdpSessionResult {
    uint64_t lanes = 0;
    std::optional<std::string> error;
    std::optional<engine::SendOutcome> sent;
    std::optional<engine::ReceivedItem> received;
};

class UdpServer {
  public:
    struct Options {
        engine::SocketAddress bind = engine::SocketAddress::loopback_v4(0);
        Impairment impairment;
        // The server lanes send bursts with offload (false: they fall back at once).
        bool offload = true;
        // Hello replies to leave unsent, as if lost on the way back.
        uint64_t drop_hello_replies = 0;
        // Every datagram is dropped on arrival, as behind a closed firewall.
        bool silent = false;
    };

    static Result<std::unique_ptr<UdpServer>> start(Options options);
    ~UdpServer();
    UdpServer(const UdpServer&) = delete;
    UdpServer& operator=(const UdpServer&) = delete;

    engine::SocketAddress address() const { return address_; }
    // A session that the next hellos carrying its ids join.
    UdpTicket issue(const UdpSessionSpec& spec);
    // The ticket's session, unless it already started, is gone: hellos and
    // probes under its ids go unanswered, as for a ticket never issued.
    void revoke(const UdpTicket& ticket);
    // Waits for the session of the ticket to end; nothing when the time passed.
    std::optional<UdpSessionResult> wait_result(const UdpTicket& ticket, uint64_t timeout_ns);
    void set_impairment(const Impairment& impairment);
    uint64_t hellos_seen() const { return hellos_.load(); }
    uint64_t replies_sent() const { return replies_.load(); }
    // How the port answers route probes from now on; counting starts again.
    void set_probe_script(const ProbeScript& script);
    // Asks that opened under a ticket's probe keys.
    uint64_t probes_seen() const { return probes_.load(); }
    // Session threads not yet given back: those under way, and those ended
    // since the last session started.
    size_t runner_threads() const;

    struct Session;
    struct Exchange;
    class LaneSys;
    class LaneWatch;

  private:
    UdpServer() = default;
    void run();
    void on_hello(std::span<const uint8_t> datagram, const engine::SocketAddress& from);
    void on_probe(std::span<const uint8_t> datagram, const engine::SocketAddress& from);
    std::shared_ptr<Inbox> inbox_of(uint32_t conn_id);
    void deliver(const std::shared_ptr<Inbox>& inbox, std::span<const uint8_t> datagram);
    // One datagram as if the port had read it (hellos, probes, inboxes).
    void dispatch(std::span<const uint8_t> datagram, const engine::SocketAddress& from);
    // Gives the session's lanes sockets of their own (session lock held):
    // what those sockets caught before they were connected, to dispatch.
    std::vector<std::pair<std::vector<uint8_t>, engine::SocketAddress>> give_own_sockets(
        Session& s);
    // Lets the port's thread see a change in which lane sockets it watches.
    void wake_port();
    // Reads the lane sockets no lane reads; what they held, to dispatch.
    std::vector<std::pair<std::vector<uint8_t>, engine::SocketAddress>> read_watched(
        const std::vector<std::shared_ptr<LaneWatch>>& ready);
    void start_session(const std::shared_ptr<Session>& s);
    void join_finished_runners();
    // Whether no hello of the ticket (known by its secret, which a ticket
    // served again keeps) carried this client nonce before; remembers it.
    bool nonce_is_new(const proto::Secret& ticket, const proto::Nonce& nonce);

    Options options_;
    engine::SocketAddress address_;
    int fd_ = -1;
    uint64_t port_segments_ = 1;  // datagrams one receive on the port can hand over
    std::unique_ptr<LaneSys> lane_sys_;
    // Lanes' own sockets, until their session ends. Taken after a session's
    // lock, before a socket's own.
    std::mutex watch_mu_;
    std::vector<std::shared_ptr<LaneWatch>> watches_;
    int wake_fd_ = -1;
    std::atomic<bool> lanes_stopping_{false};
    std::unique_ptr<engine::UdpSys> reuse_sys_;
    engine::SocketAddress bound_;  // the port's own address as bound
    std::unique_ptr<DelayLine> line_;
    std::unique_ptr<Impairer> inbound_;
    std::unique_ptr<Impairer> outbound_;
    mutable std::mutex mu_;
    std::map<uint32_t, std::shared_ptr<Session>> by_id_;
    std::vector<std::shared_ptr<Session>> sessions_;
    std::mutex nonces_mu_;  // taken alone, never around another lock
    std::map<proto::Secret, std::set<proto::Nonce>> nonces_seen_;
    uint32_t next_id_ = 1000;
    std::atomic<uint64_t> hellos_{0};
    std::atomic<uint64_t> replies_{0};
    std::mutex probe_mu_;  // taken alone
    ProbeScript probe_script_;
    std::atomic<uint64_t> probes_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace vantoro::testserver
