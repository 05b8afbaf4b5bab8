#pragma once
// The test server's transfer ports together: one UDP port and one TCP port
// on the same address, and tickets that are good on both (the same lane ids
// and secret), so a client may take either route or fall back from one to
// the other.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/testserver/tcp_server.hpp"
#include "vantoro/testserver/udp_server.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::testserver {

struct TransferSpec {
    UdpDirection direction = UdpDirection::Download;
    // Download: the file served. Upload: the folder the item is received into.
    std::filesystem::path path{};
    // The item's name in the ticket; a download's file name when empty. An
    // upload is stored under it (the offered name when empty, "upload" over
    // TCP, where the offer's name does not reach the receiving stage).
    std::string name{};
    size_t lane_ids = 4;
    double max_rate = 0;  // bytes/s the server sends at; 0 = the ports' defaults
    bool progress = false;
    uint8_t version = 1;      // the ticket's version; a served folder's is always 2
    uint16_t https_port = 0;  // the ticket's HTTPS port on the same host; 0 = none named
    // Download: ends the first session on either port after its byte count.
    std::shared_ptr<SessionFault> fault{};
    // Download: `path` is a file of packed bytes offered as a tree whose
    // index is its first so many bytes (a hostile index, for instance).
    std::optional<uint64_t> raw_index_len{};
    // Upload over UDP: ranges written by another route (the ticket API).
    std::shared_ptr<engine::LocalFill> local_fill{};
};

struct TransferTicket {
    std::string secret_text;  // the ticket's secret
    proto::Secret wire_secret{};
    std::vector<uint32_t> ids;
    engine::SocketAddress udp;
    engine::SocketAddress tcp;
    UdpDirection direction = UdpDirection::Download;
    std::string name;
    uint64_t size = 0;
    uint8_t version = 1;
    uint16_t https_port = 0;

    // The ticket as a client reads it.
    engine::Ticket ticket() const;
    // "vantoro://ticket/" and the ticket text.
    std::string link() const;
    UdpTicket udp_ticket() const { return {wire_secret, ids, udp}; }
};

struct TransferResult {
    std::string transport;  // "udp" or "tcp"
    std::optional<std::string> error;
    std::optional<UdpSessionResult> udp;
    std::optional<TcpSessionResult> tcp;
};

class TransferServer {
  public:
    struct Options {
        UdpServer::Options udp;
        // Its bind address is the UDP port's; port 0 picks a free one.
        TcpServer::Options tcp;
        uint16_t tcp_port = 0;
    };

    // Both ports on `bind` (port 0: free ones).
    static Result<std::unique_ptr<TransferServer>> start(Options options);
    static Result<std::unique_ptr<TransferServer>> start() { return start(Options{}); }

    // A ticket for one transfer. Over UDP it serves one session; over TCP any
    // number of them, so an interrupted transfer can run again under it.
    TransferTicket issue(const TransferSpec& spec);
    // Makes an ended UDP session's ticket good for one more session.
    void reissue(const TransferTicket& ticket);
    // The ticket is withdrawn: both ports leave it unanswered from now on,
    // and it is never served again.
    void revoke(const TransferTicket& ticket);
    // Waits for a session of the ticket to end on either port.
    std::optional<TransferResult> wait_result(const TransferTicket& ticket, uint64_t timeout_ns);

    UdpServer& udp() { return *udp_; }
    TcpServer& tcp() { return *tcp_; }

  private:
    TransferServer() = default;
    struct Issued {
        TransferTicket ticket;
        TransferSpec spec;
    };
    std::unique_ptr<UdpServer> udp_;
    std::unique_ptr<TcpServer> tcp_;
    std::mutex mu_;
    std::vector<Issued> issued_;
};

}  // namespace vantoro::testserver
