/*
 * Loads and saves the application settings as one JSON document. Reading starts from a default
 * Settings and overlays the keys it finds, while saving writes each of those keys in full. Choices
 * travel as words from small tables that serve both directions through shared templates, and the
 * server list uses the record functions for saved servers. A setting has to be named in both the
 * reader and the writer, or it is lost on the next save.
 */
#include "vantoro/desktop/records/settings.hpp"

#include "vantoro/desktop/records/job.hpp"
#include "vantoro/desktop/store/settings_folder.hpp"

namespace vantoro::desktop {

namespace {
// Both tables are indexed by enum value, so their order has to follow IfExists and StartMode.
constexpr std::string_view kIfExists[] = {"ask", "replace", "compare"};
constexpr std::string_view kStartMode[] = {"queue", "now"};

// The array size is deduced from the table, so the search bound follows when a word is added. A
// match at index i becomes the enum value i: "compare" gives IfExists 2.
template <typename E, size_t N>
std::optional<E> match_word(std::string_view word, const std::string_view (&words)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (words[i] == word) return static_cast<E>(i);
    return std::nullopt;
}

// Keeps two failures apart: a value that is not a string is a type error, and an unfamiliar string
// is an unknown variant that lists `expected`.
template <typename E, size_t N>
Result<E> read_word(const json::Value& v, const std::string_view (&words)[N],
                    std::string_view expected) {
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a word"));
    if (auto e = match_word<E>(v.as_string(), words)) return *e;
    return fail("unknown variant, expected " + std::string(expected));
}
}  // namespace

std::string_view if_exists_word(IfExists v) {
    return kIfExists[static_cast<size_t>(v)];
}
std::string_view start_mode_word(StartMode v) {
    return kStartMode[static_cast<size_t>(v)];
}

std::optional<IfExists> match_if_exists(std::string_view word) {
    return match_word<IfExists>(word, kIfExists);
}
std::optional<StartMode> match_start_mode(std::string_view word) {
    return match_word<StartMode>(word, kStartMode);
}

Result<IfExists> read_if_exists(const json::Value& v) {
    return read_word<IfExists>(v, kIfExists, "one of `ask`, `replace`, `compare`");
}

Result<StartMode> read_start_mode(const json::Value& v) {
    return read_word<StartMode>(v, kStartMode, "one of `queue`, `now`");
}

Result<Transport> read_transport(const json::Value& v) {
    return json::Decode<Transport>::read(v);
}

Result<Settings> read_settings_json(std::string_view text) {
    return read_file_document(text, [](const json::Value& v) -> Result<Settings> {
        Settings s;
        json::Record r("struct Settings");
        // Since each key is defaulted, an empty object gives plain default settings. If the record
        // read reports an error, that is returned instead of a partly filled Settings.
        r.defaulted("downloadDir", s.download_dir)
            .defaulted("speedLimitMbps", s.speed_limit_mbps)
            .defaulted("lanes", s.lanes)
            .defaulted("transport", s.transport)
            .defaulted("knownHosts", s.known_hosts)
            .defaulted("welcomed", s.welcomed)
            .defaulted("ifExists", s.if_exists)
            .defaulted("startMode", s.start_mode)
            .defaulted("parallel", s.parallel)
            .defaulted("betaUpdates", s.beta_updates)
            .defaulted("updateNoticeDay", s.update_notice_day)
            .defaulted("rememberServers", s.remember_servers)
            .defaulted("servers", s.servers);
        VT_TRY(r.read(v));
        return s;
    });
}

// The writer is local, so when a path cannot be written the caller gets just the error and no
// half-finished text.
Result<std::string> write_settings_json(const Settings& s) {
    json::Writer out(json::Style::Pretty);
    out.begin_object();
    out.key("downloadDir");
    // An unset folder is written as null, which keeps it distinct from an empty path.
    if (s.download_dir)
        VT_TRY(put_path(out, *s.download_dir));
    else
        out.null();
    out.field("speedLimitMbps", s.speed_limit_mbps)
        .field("lanes", s.lanes)
        .field("transport", transport_word(s.transport))
        .field("knownHosts", s.known_hosts)
        .field("welcomed", s.welcomed)
        .field("ifExists", if_exists_word(s.if_exists))
        .field("startMode", start_mode_word(s.start_mode))
        .field("parallel", s.parallel)
        .field("betaUpdates", s.beta_updates)
        .field("updateNoticeDay", s.update_notice_day)
        .field("rememberServers", s.remember_servers);
    out.key("servers").begin_array();
    for (const auto& server : s.servers) write_server_settings(out, server);
    out.end_array();
    out.end_object();
    // Reached after the outer object is closed, so the text handed over is a complete document.
    return out.take();
}

}  // namespace vantoro::desktop
