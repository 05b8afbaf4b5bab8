#pragma once
// Around an upload through a ticket: making room for files that are to
// replace the server's copies, and learning afterwards which arrived files
// the server had to save under another name.

#include <cstdint>
#include <string>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/https_client.hpp"
#include "vantoro/receive/ticket_request.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::receive {

inline constexpr Millis kPlacedTimeout{5'000};
inline constexpr int kPlacedAttempts = 10;
inline constexpr Millis kPlacedPause{1'000};

// POST replace (the client's own time-out) with {"lane", "paths"}: how many
// files the server is replacing.
Result<uint64_t> replace_files(const HttpsClient& client, const engine::Ticket& ticket,
                               const std::vector<std::string>& paths);

// All paths in one request; when that fails, each path in a request of its
// own. The paths the server would not make room for, in the list's order.
std::vector<std::string> request_replacements(const HttpsClient& client,
                                              const engine::Ticket& ticket,
                                              const std::vector<std::string>& paths);

// One arrived file saved under another name.
struct Renamed {
    std::string path;      // the name the upload asked for
    std::string saved_as;  // the name it was saved under

    bool operator==(const Renamed&) const = default;
};

// POST placed (5 s) with {}: asked again a second later while the server is
// still placing, ten times at most; a 404, or a server still placing after
// ten answers, renamed nothing.
Result<std::vector<Renamed>> report_placed(const HttpsClient& client, std::string_view secret,
                                           const Pacer& pacer = real_pacer());

}  // namespace vantoro::receive
