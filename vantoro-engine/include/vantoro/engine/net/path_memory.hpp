#pragma once
// Path memory: what each network path achieved, kept in "paths.json" in the
// user's state folder and shared by every transfer process. Each lookup and
// each save reads the file again; nothing is cached.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/engine/net/path_record.hpp"
#include "vantoro/engine/net/socket_address.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

// Records by key ("udp:192.0.2.7:7000"), in byte order of the keys.
using PathMemory = std::map<std::string, PathRecord>;

// The key of a path: "udp:" and the server's UDP transfer address
// ("udp:192.0.2.7:7000", "udp:[2001:db8::5%2]:7000").
std::string path_memory_key(const SocketAddress& udp_addr);

// The environment the state folder is chosen from; an empty value counts as
// not set.
struct StateEnvironment {
    std::string xdg_state_home;
    std::string local_app_data;
    std::string home;  // HOME, else the user's home folder from the password database
};

// "vantoro" under XDG_STATE_HOME, else under LOCALAPPDATA, else
// ~/.local/state/vantoro; nothing when no home folder is known either.
std::optional<std::filesystem::path> state_folder_in(const StateEnvironment& env);
// The same from this process's environment, read on every call.
std::optional<std::filesystem::path> state_folder();

// The records of a "paths.json" text, or nothing when the text is not
// accepted as a whole.
std::optional<PathMemory> parse_path_memory(std::string_view text);
// The pretty-printed file text (no line break after the closing brace).
std::string path_memory_text(const PathMemory& memory);

// The records in `folder`'s paths.json; empty when it is missing, unreadable
// or not accepted.
PathMemory load_path_memory_in(const std::filesystem::path& folder);
PathMemory load_path_memory();

// Whether `key`'s record is fresh at `now_unix_s`, and its rate.
PathLookup lookup_in(const PathMemory& memory, std::string_view key, int64_t now_unix_s);
// The same from the file in the state folder and the system clock.
PathLookup lookup_path_record(std::string_view key);

// Replaces `key`'s record in `folder`'s paths.json (rate in bytes/s). A rate
// that is not a positive finite number changes nothing. The file is written
// under a temporary name of this writer's own and renamed into place, so
// concurrent savers never leave a partly written file.
Result<void> save_path_record_in(const std::filesystem::path& folder, std::string_view key,
                                 double rate, double min_rtt_ms, uint64_t lanes,
                                 int64_t now_unix_s);
// The same in the state folder; a failure only shows as the debug line
// "history not saved: ...".
void save_path_memory(std::string_view key, double rate, double min_rtt_ms, uint64_t lanes);

}  // namespace vantoro::engine
