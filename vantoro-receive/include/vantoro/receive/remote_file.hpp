#pragma once
// What file the ticket's destination already holds, before one file is sent
// there: its size, time and checksum, or the reason it has no checksum.

#include <cstdint>
#include <optional>
#include <string>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/clashes.hpp"
#include "vantoro/receive/https_client.hpp"
#include "vantoro/receive/ticket_request.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::receive {

// The server's file. An empty record still means a file is there.
struct RemoteFile {
    std::optional<uint64_t> bytes{};
    std::optional<std::string> modified_at{};  // the server's own text, passed on
    std::optional<std::string> checksum{};     // BLAKE3, as the server wrote it
    std::optional<CheckingProgress> checking{};
    std::optional<std::string> checksum_unavailable{};  // "notStored", "unavailable", "disabled"
};

// The answer body {"file": RemoteFile or null}; none when "file" is null or
// absent. Strict about types, lenient about unknown keys.
Result<std::optional<RemoteFile>> read_remote_file_answer(const json::Value& v);

// POST file (30 s): {"bytes": `bytes`, "checksum": false only when not
// `checksum`, "lane"}.
Result<std::optional<RemoteFile>> remote_file(const HttpsClient& client,
                                              const engine::Ticket& ticket, uint64_t bytes,
                                              bool checksum);

// Asks with the checksum, again each second while it is still being
// computed, until it is settled, the callback says stop, or "done" stood
// still for 30 s; the last answer either way.
Result<std::optional<RemoteFile>> wait_for_remote_file(const HttpsClient& client,
                                                       const engine::Ticket& ticket, uint64_t bytes,
                                                       const CheckingCallback& progress,
                                                       const Pacer& pacer = real_pacer());

}  // namespace vantoro::receive
