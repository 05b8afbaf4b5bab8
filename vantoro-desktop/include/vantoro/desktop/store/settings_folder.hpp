#pragma once
// The files of the settings folder: where the folder is, how a file in it is
// replaced, and what becomes of a file that no longer reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/util/error.hpp"
#include "vantoro/util/json_record.hpp"
#include "vantoro/util/json_writer.hpp"
#include "vantoro/util/utf8.hpp"

namespace vantoro::desktop {

// The settings folder: $XDG_CONFIG_HOME/io.vantoro.desktop when that variable
// is set to an absolute path, else ~/.config/io.vantoro.desktop; none when
// neither can be resolved.
std::optional<std::filesystem::path> resolve_settings_folder();

// Creates the folder (0700) and its missing parents.
Result<void> create_settings_folder(const std::filesystem::path& folder);

// Replaces folder/name with `content` (0600), creating the folder when it is
// missing: through "." + name + ".tmp", never through a link; when `durable` the
// file is flushed before the rename and the folder after it, so a crash
// leaves either the old or the new content whole.
Result<void> replace_file(const std::filesystem::path& folder, std::string_view name,
                          std::string_view content, bool durable);

// The whole content of folder/name: none when there is no such file, an
// error when there is one that cannot be read (no access, a folder, a device,
// a read error).
Result<std::optional<std::string>> read_saved_file(const std::filesystem::path& folder,
                                                   std::string_view name);

// The whole content of folder/name; none when it is missing or cannot be read.
std::optional<std::string> read_settings_file(const std::filesystem::path& folder,
                                              std::string_view name);

// Moves folder/name aside to "<name>.unreadable-<now_secs>" (with "-2",
// "-3", ... behind when that name is taken) so no save replaces content the
// program could not read. False when the file could not be moved.
bool set_aside_unreadable(const std::filesystem::path& folder, std::string_view name,
                          uint64_t now_secs);

// Reads the one JSON value of a settings-folder file: only space, tab, line
// feed and carriage return may surround it (a byte-order mark may not).
template <typename F>
auto read_file_document(std::string_view text, F&& read)
    -> decltype(read(std::declval<const json::Value&>())) {
    if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid byte order mark");
    return json::read_document(text, std::forward<F>(read));
}

inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// Writes a path as a JSON string, or fails when it is not valid UTF-8.
inline Result<void> put_path(json::Writer& out, const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (!valid_utf8(text)) return fail(std::string(kInvalidPathText));
    out.put(std::string_view(text));
    return {};
}

// Prints "vantoro-desktop: could not save <name>: <error>" on standard error.
void report_save_failure(std::string_view name, const Error& error);

}  // namespace vantoro::desktop

namespace vantoro::json {
// A path in a saved file: its string.
template <>
struct Decode<std::filesystem::path> {
    static Result<std::filesystem::path> read(const Value& v) {
        if (!v.is_string()) return std::unexpected(invalid_type(v, "path string"));
        return std::filesystem::path(v.as_string());
    }
};
}  // namespace vantoro::json
