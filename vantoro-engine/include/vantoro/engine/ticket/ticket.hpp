#pragma once
// A transfer ticket: the server's authorisation for exactly one transfer.
// Its text is the URL-safe base64 (no padding) of a compact JSON object with
// one-letter keys; a link carries it as "vantoro://ticket/<text>".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// The fields carry their one-letter wire names; declaration order is the
// written order and the order of the array form.
struct Ticket {
    uint8_t v = 0;              // version: 1, or 2 for several items moved as one folder
    std::string h;              // server host, optionally with ":" and a port
    uint16_t w = 0;             // HTTPS port; 0 and 443 both mean the default
    uint16_t p = 0;             // UDP transfer port, never 0
    std::optional<uint16_t> t;  // TCP transfer port, absent when the server has none
    std::vector<uint32_t> i;    // lane ids, at least one
    std::string s;              // ticket secret (never shown or logged)
    std::string d;              // "download" or "upload", seen from this side
    std::string n;              // item path on the server
    uint64_t b = 0;             // item size in bytes
    std::string r;              // root name of a folder item
    uint64_t x = 0;             // start-by time, carried unchanged
    uint64_t c = 0;             // file count
    uint64_t k = 0;             // resume hours, carried unchanged

    bool operator==(const Ticket&) const = default;
};

// The highest ticket version this program understands.
inline constexpr uint8_t kTicketVersionMax = 2;

// Reads a bare ticket text or a "vantoro://" link that carries one (any
// number of "ticket/" after the scheme). Pure.
Result<Ticket> parse_ticket(std::string_view text);

// The canonical text of a ticket. Cannot fail.
std::string ticket_to_text(const Ticket& ticket);

}  // namespace vantoro::engine
