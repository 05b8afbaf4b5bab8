/*
 * Keeps a JSON history of network paths, keyed by UDP address, in a per-user state folder and
 * tells callers whether a stored rate is recent enough to use. Nothing is cached here: a lookup
 * reads and parses the file, and a save reads it, changes one record and replaces the file.
 * Trouble while reading turns into an empty history, and save_path_memory reports trouble while
 * writing only as a debug line. The functions ending in _in work on the folder, environment,
 * history or time they are given, while their wrappers supply the real ones.
 */
#include "vantoro/engine/net/path_memory.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "debug.hpp"
#include "vantoro/engine/platform/replace_file.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/json.hpp"
#include "vantoro/util/platform/file.hpp"
#include "vantoro/util/random.hpp"

namespace fs = std::filesystem;

namespace vantoro::engine {
namespace {

constexpr const char* kFileName = "paths.json";

std::string env_value(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// HOME wins when it is set and not empty; otherwise the password database is asked. An empty
// result means that neither gave a folder, and state_folder_in treats it as absent.
std::string home_folder() {
    std::string home = env_value("HOME");
    if (!home.empty()) return home;
    // getpwuid_r stores the strings that pw points to in this buffer, so pw_dir has to be copied
    // into the returned string before the buffer goes away.
    std::vector<char> buf(16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    // A user without an entry is no error for getpwuid_r: it returns 0 and leaves found null, so
    // both have to be checked.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir) {
        return found->pw_dir;
    }
    return {};
}

Result<PathRecord> read_record(const json::Value& v) {
    PathRecord rec;
    json::Record r("struct PathRecord");
    r.required("rate", rec.rate)
        .required("min_rtt_ms", rec.min_rtt_ms)
        .required("lanes", rec.lanes)
        .required("updated", rec.updated)
        .required("runs", rec.runs);
    VT_TRY(r.read(v));
    return rec;
}

// One record that cannot be read fails the whole document, so a history is taken completely or not
// at all.
Result<PathMemory> read_memory(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
    PathMemory memory;
    // A key given twice: the later member wins.
    for (const auto& m : v.members()) memory[m.key] = VT_TRY(read_record(m.value));
    return memory;
}

}  // namespace

// The text includes the port and any IPv6 scope, so the same host on another port has a record of
// its own.
std::string path_memory_key(const SocketAddress& udp_addr) {
    return "udp:" + udp_addr.to_string();
}

std::optional<fs::path> state_folder_in(const StateEnvironment& env) {
    if (!env.xdg_state_home.empty()) return fs::path(env.xdg_state_home) / "vantoro";
    if (!env.local_app_data.empty()) return fs::path(env.local_app_data) / "vantoro";
    if (!env.home.empty()) return fs::path(env.home) / ".local" / "state" / "vantoro";
    return std::nullopt;
}

std::optional<fs::path> state_folder() {
    StateEnvironment env{env_value("XDG_STATE_HOME"), env_value("LOCALAPPDATA"), {}};
    // The home folder comes last in state_folder_in, so the possible password database lookup is
    // made only when neither of the other two variables is set.
    if (env.xdg_state_home.empty() && env.local_app_data.empty()) env.home = home_folder();
    return state_folder_in(env);
}

std::optional<PathMemory> parse_path_memory(std::string_view text) {
    auto memory = json::read_document(text, read_memory);
    if (!memory) return std::nullopt;
    return std::move(*memory);
}

std::string path_memory_text(const PathMemory& memory) {
    json::Writer w(json::Style::Pretty);
    w.begin_object();
    for (const auto& [key, rec] : memory) {
        w.key(key).begin_object();
        w.field("rate", rec.rate)
            .field("min_rtt_ms", rec.min_rtt_ms)
            .field("lanes", rec.lanes)
            .field("updated", rec.updated)
            .field("runs", rec.runs);
        w.end_object();
    }
    w.end_object();
    return w.take();
}

// A missing, unreadable or malformed file gives an empty history. A save that starts from it then
// writes a file holding just its own record.
PathMemory load_path_memory_in(const fs::path& folder) {
    auto text = vantoro::read_whole_file(folder / kFileName);
    if (!text) return {};
    return parse_path_memory(*text).value_or(PathMemory{});
}

PathMemory load_path_memory() {
    auto folder = state_folder();
    if (!folder) return {};
    return load_path_memory_in(*folder);
}

// An unknown key gives a default PathLookup. A stale record still hands back its rate, with the
// freshness flag false, so callers must look at the flag first.
PathLookup lookup_in(const PathMemory& memory, std::string_view key, int64_t now_unix_s) {
    auto it = memory.find(std::string(key));
    if (it == memory.end()) return {};
    return {path_record_is_fresh(it->second, now_unix_s), it->second.rate};
}

PathLookup lookup_path_record(std::string_view key) {
    return lookup_in(load_path_memory(), key, unix_now_s());
}

Result<void> save_path_record_in(const fs::path& folder, std::string_view key, double rate,
                                 double min_rtt_ms, uint64_t lanes, int64_t now_unix_s) {
    // A value JSON cannot carry would make the whole file unreadable.
    if (!(rate > 0) || !std::isfinite(rate)) return {};
    // The file is written as a whole, so the other records must be loaded first to survive the
    // save.
    PathMemory memory = load_path_memory_in(folder);
    PathRecord& rec = memory[std::string(key)];
    rec.rate = rate;
    // An unusable round-trip time costs only this field: it is stored as 0 and the rate is still
    // kept.
    rec.min_rtt_ms = std::isfinite(min_rtt_ms) ? min_rtt_ms : 0;
    rec.lanes = lanes;
    // The field is unsigned. A clock value of -1 would turn into a huge future time, which
    // path_record_is_fresh counts as age 0.
    rec.updated = now_unix_s > 0 ? static_cast<uint64_t>(now_unix_s) : 0;
    rec.runs += 1;

    std::error_code ec;
    // A folder that already exists is not an error here.
    fs::create_directories(folder, ec);
    if (ec) {
        return fail(Error::os(ec.value()).context("cannot create " + folder.string()));
    }
    // Every transfer process updates the history: each through a temporary name
    // of its own. It only tunes a start, so it is not flushed.
    const std::string text = path_memory_text(memory);
    return platform::replace_file(
        folder / kFileName, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        {.durable = false, .private_temp = true, .mode = 0600});
}

void save_path_memory(std::string_view key, double rate, double min_rtt_ms, uint64_t lanes) {
    if (!(rate > 0)) return;
    auto folder = state_folder();
    if (!folder) return;
    auto saved = save_path_record_in(*folder, key, rate, min_rtt_ms, lanes, unix_now_s());
    if (!saved) debug_line("history not saved: " + saved.error().to_string());
}

}  // namespace vantoro::engine
