#pragma once
// The server's chunk list of the file a ticket serves, with the time that
// list belongs to: what a delta download matches its old copy against.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/https_client.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::receive {

inline constexpr Millis kManifestTimeout{30'000};

struct Manifest {
    engine::delta::ChunkList list;
    int64_t mtime = 0;  // x-vantoro-mtime: the server file's time, as its listing states it
};

struct ManifestAnswer {
    enum class Kind { Ready, Computing, NotAvailable };
    Kind kind = Kind::NotAvailable;
    Manifest manifest;          // Ready
    CheckingProgress progress;  // Computing
};

// The value of x-vantoro-mtime: visible ASCII, a signed 64-bit decimal with
// an optional sign and nothing else.
std::optional<int64_t> read_mtime_header(std::string_view value);

// POST manifest (30 s) with {"lane"}: 200 the list, 202 the server's
// progress, 204 (or another 2xx) none; any other status its refusal.
Result<ManifestAnswer> fetch_manifest(const HttpsClient& client, const engine::Ticket& ticket);

// A refusal that only says the server offers no delta (404, 405): the file
// goes whole, and nobody needs to hear of it.
bool offers_no_delta(const Error& e);

// One manifest request whose answer is dropped: it only lets the server
// start on its list early.
void prefetch_manifest(const HttpsClient& client, const engine::Ticket& ticket);

}  // namespace vantoro::receive
