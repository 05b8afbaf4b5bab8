#pragma once
// Which planned names of a send are already taken at the ticket's
// destination, and by what: a folder, or a file with its size, time and (when
// asked for) its checksum, or a file another upload is still writing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/https_client.hpp"
#include "vantoro/receive/planned_files.hpp"
#include "vantoro/receive/ticket_request.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::receive {

inline constexpr Millis kCheckTimeout{30'000};

// Another upload still writing the same file.
struct Arriving {
    std::optional<uint64_t> bytes;
    uint64_t done = 0;
    std::optional<uint64_t> total;
    std::string started_at;
};

// What the server holds under one planned path.
struct Clash {
    std::string path;
    bool folder = false;
    std::optional<uint64_t> bytes;
    std::optional<std::string> modified_at;           // the server's own text, passed on
    std::optional<std::string> checksum;              // BLAKE3, as the server wrote it
    std::optional<CheckingProgress> checking;         // the checksum is still being computed
    std::optional<std::string> checksum_unavailable;  // "notStored", "unavailable", "disabled"
    std::optional<Arriving> arriving;
};

struct Found {
    std::vector<Clash> clashes;
};

// The answer body of the clashes request; strict about types (null only
// where a field allows it), lenient about keys it does not know.
Result<Found> read_found(const json::Value& v);

// POST clashes (30 s): {"checksum": false only when not `checksums`,
// "files", "lane"}.
Result<Found> check_clashes(const HttpsClient& client, const engine::Ticket& ticket,
                            const std::vector<PlannedFile>& files, bool checksums);

// Answers whether to keep waiting, given the sums of "done" and of "total"
// over the entries still being checked.
using CheckingCallback = std::function<bool(uint64_t done, uint64_t total)>;

// Asks with checksums, again each second while some entry is still being
// checked, until none is, the callback says stop, or the summed progress
// stood still for 30 s; the last answer either way. A failed request ends
// the wait with its error.
Result<Found> wait_for_clashes(const HttpsClient& client, const engine::Ticket& ticket,
                               const std::vector<PlannedFile>& files,
                               const CheckingCallback& progress, const Pacer& pacer = real_pacer());

}  // namespace vantoro::receive
