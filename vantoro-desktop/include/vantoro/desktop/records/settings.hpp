#pragma once
// The user's settings, kept whole in settings.json.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/desktop/records/saved_server.hpp"
#include "vantoro/util/error.hpp"
#include "vantoro/util/json_record.hpp"
#include "vantoro/util/json_writer.hpp"

namespace vantoro::desktop {

enum class IfExists : uint8_t { Ask = 0, Replace = 1, Compare = 2 };
enum class StartMode : uint8_t { Queue = 0, Now = 1 };

std::string_view if_exists_word(IfExists v);
std::string_view start_mode_word(StartMode v);
// Exactly one of the lower-case words, else none.
std::optional<IfExists> match_if_exists(std::string_view word);
std::optional<StartMode> match_start_mode(std::string_view word);
Result<IfExists> read_if_exists(const json::Value& v);
Result<StartMode> read_start_mode(const json::Value& v);
Result<Transport> read_transport(const json::Value& v);

// Fields in the order of the keys of settings.json.
struct Settings {
    std::optional<std::filesystem::path> download_dir;  // none: the default folder
    uint32_t speed_limit_mbps = 0;                      // 0: no limit
    uint8_t lanes = 0;                                  // 0: automatic
    Transport transport = Transport::Auto;
    std::vector<std::string> known_hosts;  // ASCII lower case
    bool welcomed = false;
    IfExists if_exists = IfExists::Ask;
    StartMode start_mode = StartMode::Queue;
    uint8_t parallel = 3;  // stored as given; every user clamps it to 1..8
    bool beta_updates = false;
    uint64_t update_notice_day = 0;  // days since 1970 of the last update notice
    bool remember_servers = true;
    std::vector<ServerSettings> servers;

    bool operator==(const Settings&) const = default;
};

// `parallel` as every user of it takes it: 0 counts as 1, above 8 as 8.
inline uint8_t clamp_parallel(uint8_t parallel) {
    return parallel < 1 ? 1 : parallel > 8 ? 8 : parallel;
}

// The settings in `text`, or the reason it does not read. Only white space
// may surround the one object (or array of values in key order).
Result<Settings> read_settings_json(std::string_view text);

// The pretty text of settings.json; a download folder that is not valid
// UTF-8 fails with "path contains invalid UTF-8 characters".
Result<std::string> write_settings_json(const Settings& settings);

}  // namespace vantoro::desktop

namespace vantoro::json {
template <>
struct Decode<desktop::IfExists> {
    static Result<desktop::IfExists> read(const Value& v) { return desktop::read_if_exists(v); }
};
template <>
struct Decode<desktop::StartMode> {
    static Result<desktop::StartMode> read(const Value& v) { return desktop::read_start_mode(v); }
};
}  // namespace vantoro::json
