#pragma once
// The server's ticket API on the test server's HTTPS side: the file listing,
// ranged content, "done", and uploads in parts with their checksums, over
// real files kept in the same part files and resume records as the transfer
// ports use; stop requests are logged and answered. Faults for the content
// answers queue up before the real handler.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vantoro/testserver/https_server.hpp"

namespace vantoro::testserver {

struct ApiTicket {
    std::string secret;  // the value of x-vantoro-ticket
    bool upload = false;
    // Download: the file or folder served. Upload: the folder receiving.
    std::filesystem::path path;
    // Upload: the name a file is stored under when the client names none.
    std::string name = "upload";
    uint64_t part_bytes = 4u << 20;
    uint64_t max_in_flight = 4;
};

// What the next content answer does wrong.
struct ContentFault {
    enum Kind {
        WholeFile,     // 200 with the whole file, whatever range was asked
        WrongRange,    // 206 with a Content-Range for another range
        OneShort,      // one byte fewer than asked, then the end
        OneLong,       // one byte more than asked
        CutAfter,      // `bytes` bytes, then the connection closes
        StallAfter,    // `bytes` bytes, then nothing until the server stops
    };
    Kind kind = WholeFile;
    uint64_t bytes = 0;
};

class TicketApi {
  public:
    // Registers the API's routes on the server.
    explicit TicketApi(HttpsServer& server);
    ~TicketApi();

    void admit(ApiTicket ticket);
    void queue_content_fault(ContentFault fault);
    // How many "done" notices the ticket received.
    size_t done_count(const std::string& secret) const;
    // The bodies of the ticket's stop requests, in order.
    std::vector<std::string> stop_bodies(const std::string& secret) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace vantoro::testserver
