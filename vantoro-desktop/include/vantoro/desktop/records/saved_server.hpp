#pragma once
// Per-server connection settings kept in settings.json: which transport and
// how many lanes to use with a server, and what the last large automatic
// transfer with it achieved.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/util/error.hpp"
#include "vantoro/util/json_record.hpp"
#include "vantoro/util/json_writer.hpp"

namespace vantoro::desktop {

enum class Transport : uint8_t { Auto = 0, Udp = 1, Tcp = 2, Https = 3 };

std::string_view transport_word(Transport t);
// Exactly "auto", "udp", "tcp" or "https".
std::optional<Transport> match_transport(std::string_view word);

struct ServerSettings {
    std::string host;  // lower-cased ASCII when the program stores it
    Transport transport = Transport::Auto;
    uint8_t lanes = 0;  // 0: not fixed here
    bool auto_update = false;
    uint64_t best_bps = 0;
    uint8_t lanes_used = 0;
    uint64_t saved_at = 0;  // Unix seconds

    bool operator==(const ServerSettings&) const = default;
};

// Same length, and every byte equal once ASCII capitals are folded.
bool host_matches(std::string_view a, std::string_view b);

// The first entry whose host matches, or null.
const ServerSettings* find_saved_server(const std::vector<ServerSettings>& list,
                                        std::string_view host);
ServerSettings* find_saved_server(std::vector<ServerSettings>& list, std::string_view host);

// The lane count a run asks for and where it comes from: the job's own count
// ("card") before its server's saved one ("server") before the settings'
// ("settings"); 0 and "auto" when none names one.
struct LaneChoice {
    uint8_t lanes = 0;
    std::string_view from = "auto";
};
LaneChoice choose_lanes(uint8_t job_lanes, const ServerSettings* server, uint8_t settings_lanes);

void write_server_settings(json::Writer& out, const ServerSettings& server);
// "host", "transport", "lanes" and "autoUpdate" required, the rest 0.
Result<ServerSettings> read_server_settings(const json::Value& value);

// The normalised host a user typed into the server form, or the sentence
// that refuses it. Surrounding white space, a scheme and anything from the
// first "/", "?" or "#" are dropped; the rest is lower-cased.
std::expected<std::string, std::string> normalise_server_host(std::string_view typed);

// Adds or changes the entry of `host` as the server form asks. The transport
// word is checked before the host. Changing an entry keeps its host text and
// its measured values; lanes are held to engine::kMostLanes.
std::expected<void, std::string> apply_saved_server(std::vector<ServerSettings>& list,
                                                    std::string_view host,
                                                    std::string_view transport_word, uint8_t lanes,
                                                    bool auto_update, uint64_t now_secs);

// Removes every entry whose host matches the text as given.
void remove_saved_servers(std::vector<ServerSettings>& list, std::string_view host);

// What one finished automatic transfer measured with a server.
struct ServerMeasurement {
    Transport transport = Transport::Auto;
    uint64_t best_bps = 0;
    uint8_t lanes = 0;
    uint8_t lanes_used = 0;
    uint64_t saved_at = 0;
};

// The measurement of a run, or none when the run does not count: it must have
// succeeded on the route "udp", "tcp" or "https" with the transport left
// automatic, moved at least 64 MiB beyond what it resumed, and taken time.
// `lanes_from` is where the run's lane count came from ("card", "server",
// "settings" or "auto").
std::optional<ServerMeasurement> measure_server_run(bool ok, std::string_view route,
                                                    bool transport_automatic, uint64_t bytes,
                                                    uint64_t resumed_bytes, double seconds,
                                                    uint8_t lanes_running,
                                                    std::string_view lanes_from, uint64_t now_secs);

// Records a measurement for `host` (lower-cased first); true when the list
// changed and settings.json must be saved.
bool record_server_measurement(std::vector<ServerSettings>& list, std::string_view host,
                               const ServerMeasurement& m);

inline constexpr std::string_view kChooseTransport = "Choose auto, udp, tcp or https.";
inline constexpr std::string_view kTypeServerName =
    "Type the server's name, such as nas.example.com.";
inline constexpr uint64_t kMeasuredBytesMin = 64ull << 20;

}  // namespace vantoro::desktop

namespace vantoro::json {
template <>
struct Decode<desktop::Transport> {
    static Result<desktop::Transport> read(const Value& v);
};
template <>
struct Decode<desktop::ServerSettings> {
    static Result<desktop::ServerSettings> read(const Value& v) {
        return desktop::read_server_settings(v);
    }
};
}  // namespace vantoro::json
