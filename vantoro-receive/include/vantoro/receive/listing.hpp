#pragma once
// The server's list of the files a ticket covers, and the probe that only
// asks whether the server still serves the ticket.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/receive/https_client.hpp"
#include "vantoro/util/error.hpp"
#include "vantoro/util/json_value.hpp"

namespace vantoro::receive {

// One file on the server.
struct Listed {
    std::string path;                 // inside the ticket; sent back when fetching it
    uint64_t bytes = 0;               // its size
    std::optional<int64_t> modified;  // the server's time, only compared and stored

    bool operator==(const Listed&) const = default;
};

// The value of "files": an array whose elements are objects or arrays
// [path, bytes, modified?]. A malformed element rejects the whole list.
Result<std::vector<Listed>> read_listing(const json::Value& files);

// The whole answer: an object whose "files" is read (other keys skipped), or
// an array holding the list as its one element. Sizes whose sum does not fit
// 64 bits are refused.
Result<std::vector<Listed>> read_listing_answer(const json::Value& answer);

// GET files (30 s) with its answer checked and read.
Result<std::vector<Listed>> fetch_listing(const HttpsClient& client, std::string_view secret);

enum class FilesProbe { Served, Gone, Undecided };

// Whether the server still serves the ticket, from the status of the listing
// request alone (15 s): 2xx Served; 410, or 401 or 404 from a server that
// offers "ticket-https", Gone. Never fails: anything unclear is Undecided.
FilesProbe probe_ticket_files(const HttpsClient& client, std::string_view secret);

}  // namespace vantoro::receive
