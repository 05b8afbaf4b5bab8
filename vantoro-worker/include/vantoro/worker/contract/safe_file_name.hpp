#pragma once
// The local name for a file or folder whose name a server supplied.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantoro::desktop {

// What is left of a name when every other rule gave nothing.
inline constexpr std::string_view kFallbackFileName = "Vantoro files";
// At most this many characters are kept...
inline constexpr size_t kSafeNameMaxChars = 100;
// ...and at most this many bytes, so that the name with its side-file endings
// ("." + name + ".vantoro-part.resume") still fits a 255-byte file name.
inline constexpr size_t kSafeNameMaxBytes = 200;

// One name, never empty, without separators or characters file systems refuse:
// control characters (C0, DEL and C1) and / \ : * ? " < > | become "-";
// white space, then dots, then white space again are trimmed from both ends;
// the result is cut to 100 characters and 200 bytes at a character boundary.
// Bytes that are not UTF-8 count as U+FFFD.
std::string safe_file_name(std::string_view name);

// The name a one-file download is saved under, on every route, and the
// `fileName` its card shows: the safe form of the ticket name's last
// "/"-separated component, trailing slashes ignored ("x/.." gives the
// fallback name, never "x").
std::string single_file_name(std::string_view ticket_name);

// The name a one-file upload's card, history and saved record show: the
// ticket's name, or the chosen file's own name (bytes that are not UTF-8 as
// U+FFFD) when the ticket's name has no component (empty or only slashes).
// Empty while neither names anything. Only what the user sees: the upload
// itself sends the ticket's name, and the server files a nameless one under
// a name of its own.
std::string upload_file_name(std::string_view ticket_name, const std::filesystem::path& local);

}  // namespace vantoro::desktop
