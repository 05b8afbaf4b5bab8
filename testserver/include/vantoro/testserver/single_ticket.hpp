#pragma once
// The test server's one-file tickets: POST /api/v1/transfers/ticket/single
// with {"lane": n, "path": "..."} answers {"ticket": ...}, an upload ticket
// for exactly that path. With a transfer server the ticket is a real one that
// receives into `root`; without, it only reads like one. Faults are scripted
// on the HTTPS server for that path, which wins over this responder.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "vantoro/testserver/https_server.hpp"

namespace vantoro::testserver {

class TransferServer;

inline constexpr std::string_view kSingleTicketPath = "/api/v1/transfers/ticket/single";

class SingleTickets {
  public:
    SingleTickets(std::filesystem::path root, TransferServer* transfers = nullptr);

    // The answer to a request for kSingleTicketPath; none for any other.
    std::optional<Script> answer(const ReceivedRequest& request);
    size_t issued() const;

  private:
    std::filesystem::path root_;
    TransferServer* transfers_;
    mutable std::mutex mu_;
    size_t issued_ = 0;
};

}  // namespace vantoro::testserver
