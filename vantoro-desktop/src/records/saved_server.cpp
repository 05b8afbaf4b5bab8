/*
 * Maintains the list of remembered servers: how each is reached, how many lanes it gets and the
 * best rate measured. Entries come from two sources, a choice made by the user and the measurement
 * of a finished run, and the entry's `auto_update` flag decides whether a measurement may replace
 * it. Hosts are compared without regard to ASCII case, and both sources add new hosts in lower
 * case. A run is first turned into a measurement, which may yield nothing, and then recorded in
 * the list.
 */
#include "vantoro/desktop/records/saved_server.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vantoro/engine/engine.hpp"
#include "vantoro/util/ascii.hpp"
#include "vantoro/util/white_space.hpp"

namespace vantoro::desktop {

namespace {
// Indexed by the value of Transport, so the order has to follow the enum.
constexpr std::string_view kWords[] = {"auto", "udp", "tcp", "https"};

// Colon and square brackets are allowed so that a port or a bracketed IPv6 address passes. This
// tests single characters, not the shape of the whole host.
bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '[' || c == ']';
}
}  // namespace

std::string_view transport_word(Transport t) {
    return kWords[static_cast<size_t>(t)];
}

std::optional<Transport> match_transport(std::string_view word) {
    for (size_t i = 0; i < std::size(kWords); ++i)
        if (kWords[i] == word) return static_cast<Transport>(i);
    return std::nullopt;
}

bool host_matches(std::string_view a, std::string_view b) {
    return equals_ignoring_ascii_case(a, b);
}

// Returns the first match or null. The pointer goes into the vector, so adding or removing entries
// can invalidate it.
const ServerSettings* find_saved_server(const std::vector<ServerSettings>& list,
                                        std::string_view host) {
    for (const auto& s : list)
        if (host_matches(s.host, host)) return &s;
    return nullptr;
}

ServerSettings* find_saved_server(std::vector<ServerSettings>& list, std::string_view host) {
    // Casting const away is valid because the caller's list is itself non-const; the cast to a
    // const list picks the other overload and avoids endless recursion.
    return const_cast<ServerSettings*>(
        find_saved_server(static_cast<const std::vector<ServerSettings>&>(list), host));
}

void write_server_settings(json::Writer& out, const ServerSettings& s) {
    out.begin_object()
        .field("host", s.host)
        .field("transport", transport_word(s.transport))
        .field("lanes", s.lanes)
        .field("autoUpdate", s.auto_update)
        .field("bestBps", s.best_bps)
        .field("lanesUsed", s.lanes_used)
        .field("savedAt", s.saved_at)
        .end_object();
}

// The host is kept as stored, without normalising, which is one reason lookups ignore case. The
// three measured values may be missing, so an entry that was never measured still loads.
Result<ServerSettings> read_server_settings(const json::Value& value) {
    ServerSettings s;
    json::Record r("struct ServerSettings");
    r.required("host", s.host)
        .required("transport", s.transport)
        .required("lanes", s.lanes)
        .required("autoUpdate", s.auto_update)
        .defaulted("bestBps", s.best_bps)
        .defaulted("lanesUsed", s.lanes_used)
        .defaulted("savedAt", s.saved_at);
    VT_TRY(r.read(value));
    return s;
}

// Reduces typed text to a lower-case host with its optional port: `Nas-1:8443/in?x` becomes
// `nas-1:8443`. Blank text, or a character outside host_char such as an inner space, gives the
// error message.
std::expected<std::string, std::string> normalise_server_host(std::string_view typed) {
    std::string_view host = trim_white_space(typed);
    // The scheme has to go before the cut below, or the slashes in "://" would end the host early
    // and leave just the scheme name and its colon.
    if (auto scheme = host.find("://"); scheme != std::string_view::npos)
        host.remove_prefix(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_char))
        return std::unexpected(std::string(kTypeServerName));
    return ascii_lowercase(host);
}

std::expected<void, std::string> apply_saved_server(std::vector<ServerSettings>& list,
                                                    std::string_view host, std::string_view word,
                                                    uint8_t lanes, bool auto_update,
                                                    uint64_t now_secs) {
    // Word and host are both checked before the list is touched, so an error leaves it unchanged.
    auto transport = match_transport(word);
    if (!transport) return std::unexpected(std::string(kChooseTransport));
    auto normal = normalise_server_host(host);
    if (!normal) return std::unexpected(std::move(normal).error());
    lanes = static_cast<uint8_t>(engine::capped_lanes(lanes));
    // An existing entry keeps its host spelling, measured rate, lanes used and saved time; just
    // the user's choices are replaced.
    if (auto* entry = find_saved_server(list, *normal)) {
        entry->transport = *transport;
        entry->lanes = lanes;
        entry->auto_update = auto_update;
        return {};
    }
    list.push_back(ServerSettings{*normal, *transport, lanes, auto_update, 0, 0, now_secs});
    return {};
}

// Zero means not set at each level, and the first non-zero count wins: job 0, server 4, settings 8
// gives 4 from "server". The source word matters later, as measure_server_run compares it.
LaneChoice choose_lanes(uint8_t job_lanes, const ServerSettings* server, uint8_t settings_lanes) {
    if (job_lanes != 0) return {job_lanes, "card"};
    if (server && server->lanes != 0) return {server->lanes, "server"};
    if (settings_lanes != 0) return {settings_lanes, "settings"};
    return {};
}

// Removes every match, including duplicates that a loaded list may contain.
void remove_saved_servers(std::vector<ServerSettings>& list, std::string_view host) {
    std::erase_if(list, [&](const ServerSettings& s) { return host_matches(s.host, host); });
}

std::optional<ServerMeasurement> measure_server_run(bool ok, std::string_view route,
                                                    bool transport_automatic, uint64_t bytes,
                                                    uint64_t resumed_bytes, double seconds,
                                                    uint8_t lanes_running,
                                                    std::string_view lanes_from,
                                                    uint64_t now_secs) {
    auto transport = match_transport(route);
    // Just a successful run over a concrete transport that was picked automatically counts. An
    // unknown route or "auto" says nothing about which transport to prefer.
    if (!ok || !transport || *transport == Transport::Auto || !transport_automatic)
        return std::nullopt;
    // Resumed bytes were not moved in this run and would inflate the rate. The comparison keeps
    // the unsigned subtraction from wrapping when they exceed the total.
    uint64_t moved = bytes > resumed_bytes ? bytes - resumed_bytes : 0;
    // Written as a negation so that NaN is refused along with zero and negative times.
    if (moved < kMeasuredBytesMin || !(seconds > 0)) return std::nullopt;
    // Bits per second: 110,000,000 bytes with 10,000,000 resumed over 8 seconds gives 100,000,000.
    double rate = static_cast<double>(moved) * 8.0 / seconds;
    // Converting a double of 2^64 or more to uint64_t is undefined, so such a rate is capped at
    // the maximum first.
    uint64_t best = rate >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max()
                                                   : static_cast<uint64_t>(rate);
    // A count set on the server or card is stored as a choice. Otherwise 0 is stored, which
    // choose_lanes reads as not set, so the general settings still apply next time.
    bool fixed_lanes = lanes_from == "server" || lanes_from == "card";
    return ServerMeasurement{*transport, best, fixed_lanes ? lanes_running : uint8_t{0},
                             lanes_running, now_secs};
}

// Returns true when the list was written to. The host is lower-cased but not otherwise normalised,
// so it should arrive without scheme or path.
bool record_server_measurement(std::vector<ServerSettings>& list, std::string_view host,
                               const ServerMeasurement& m) {
    std::string lower = ascii_lowercase(host);
    ServerSettings fresh{lower, m.transport, m.lanes, true, m.best_bps, m.lanes_used, m.saved_at};
    auto* entry = find_saved_server(list, lower);
    if (!entry) {
        list.push_back(std::move(fresh));
        return true;
    }
    if (!entry->auto_update) return false;
    // Slower runs are ignored just within the same transport. Against a stored udp rate of 80, udp
    // at 60 changes nothing, while tcp at 60 or udp at 80 replaces the entry.
    if (m.transport == entry->transport && m.best_bps < entry->best_bps) return false;
    *entry = std::move(fresh);
    return true;
}

}  // namespace vantoro::desktop

namespace vantoro::json {
Result<desktop::Transport> Decode<desktop::Transport>::read(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a transport word"));
    if (auto t = desktop::match_transport(v.as_string())) return *t;
    return std::unexpected(Error("unknown variant, expected one of `auto`, `udp`, `tcp`, `https`"));
}
}  // namespace vantoro::json
