#pragma once
// The test server's TCP transfer port. It reads the 44-byte "VTS1" record
// that opens every connection, groups the records of one handshake (the
// ticket's first lane id, one client nonce, indexes 0..n-1 of n), answers
// every stream of the handshake with the same server nonce, and once all n
// streams are in runs the session on them in the server's role. A connection
// whose record is bad is closed and nothing else is touched.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/testserver/udp_server.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::testserver {

struct TcpSessionSpec {
    UdpDirection direction = UdpDirection::Download;
    // Download: the file served. Upload: the folder the item is received into.
    std::filesystem::path path;
    // Upload: the name the item is stored under (the offer's name does not
    // reach the receiving stage); "upload" when empty.
    std::string name;
    double max_rate = 0;  // bytes/s of the server's sending streams; 0 = no limit
    bool progress = false;
    // Download: ends the first session it meets after its byte count.
    std::shared_ptr<SessionFault> fault;
    // Download: `path` holds packed bytes offered as a tree with this index length.
    std::optional<uint64_t> raw_index_len;
};

struct TcpSessionResult {
    uint64_t streams = 0;
    std::optional<std::string> error;
    std::optional<engine::StreamSendResult> sent;  // a download the server sent
    uint64_t received_bytes = 0;                   // an upload: received + present
    uint64_t present_bytes = 0;
    bool verified = false;
};

// Runs one session on its handshaken streams (keyed in the server's role).
using TcpSessionRunner =
    std::function<TcpSessionResult(std::vector<engine::StreamConn> streams, const TcpSessionSpec&)>;

class TcpServer {
  public:
    struct Options {
        engine::SocketAddress bind = engine::SocketAddress::loopback_v4(0);
        // Empty: the engine's stream stages (run_stream_session).
        TcpSessionRunner runner;
        // How long a connection may take to send its record, and a handshake
        // to bring all its streams.
        uint64_t handshake_timeout_ns = 30'000'000'000;
        // Connections whose record is not in yet, at most; further ones wait
        // in the system's backlog, so a flood cannot take every descriptor.
        size_t max_pending = 256;
    };

    static Result<std::unique_ptr<TcpServer>> start(Options options);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    engine::SocketAddress address() const { return address_; }
    // Lets handshakes under the ticket's secret and first lane id in. A
    // ticket serves any number of sessions, one after another or at once.
    void admit(const UdpTicket& ticket, const TcpSessionSpec& spec);
    // Handshakes under the ticket are refused from now on.
    void revoke(const UdpTicket& ticket);
    // Waits for the next session of the ticket to end; each result is handed
    // out once, oldest first. Nothing when the time passed.
    std::optional<TcpSessionResult> wait_result(const UdpTicket& ticket, uint64_t timeout_ns);

    uint64_t connections_accepted() const { return accepted_.load(); }
    // Whole records read, good or bad.
    uint64_t records_read() const { return records_.load(); }
    // Connections closed without a session: a bad record or none at all.
    uint64_t records_refused() const { return refused_.load(); }
    uint64_t sessions_started() const { return started_.load(); }

    // A connection whose record is not in yet.
    struct Pending {
        int fd = -1;
        engine::StreamHelloRecord record{};
        size_t got = 0;
        uint64_t since_ns = 0;
    };
    // The streams of one handshake that came in so far.
    struct Group {
        proto::Nonce server_nonce{};
        proto::SessionMaster master{};
        std::vector<engine::StreamSocketPtr> streams;
        uint64_t since_ns = 0;
    };
    struct Admitted {
        UdpTicket ticket;
        TcpSessionSpec spec;
        std::deque<TcpSessionResult> results;
    };

  private:
    TcpServer() = default;
    void run();
    void on_record(int fd, const engine::StreamHelloRecord& record);
    void refuse(int fd);
    void expire(uint64_t now_ns);
    void start_session(const std::shared_ptr<Admitted>& admitted, Group group);

    Options options_;
    engine::SocketAddress address_;
    int listen_fd_ = -1;
    std::vector<Pending> pending_;                               // the accept thread's alone
    std::map<std::pair<uint32_t, proto::Nonce>, Group> groups_;  // the accept thread's alone
    std::mutex mu_;
    std::condition_variable ended_;
    std::map<uint32_t, std::shared_ptr<Admitted>> admitted_;
    std::vector<std::weak_ptr<engine::StreamSocket>> live_;
    std::vector<std::thread> runners_;
    std::vector<std::thread::id> finished_;  // runners past their last step
    std::atomic<uint64_t> accepted_{0};
    std::atomic<uint64_t> records_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> started_{0};
    uint64_t accept_paused_until_ns_ = 0;  // the accept thread's alone
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace vantoro::testserver
