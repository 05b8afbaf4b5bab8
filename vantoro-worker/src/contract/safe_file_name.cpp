/*
 * Makes names from a ticket fit for use as local file names. single_file_name cuts a path down to
 * its last part and hands that to safe_file_name, which replaces refused characters, trims the
 * ends and limits the length. upload_file_name picks a name for an upload and returns it without
 * that cleaning.
 */
#include "vantoro/worker/contract/safe_file_name.hpp"

#include "vantoro/util/utf8.hpp"
#include "vantoro/util/white_space.hpp"

namespace vantoro::desktop {
namespace {

bool refused_in_names(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case '/':
        case '\\':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
            return true;
        default:
            return false;
    }
}

std::string_view trim_dots(std::string_view s) {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

}  // namespace

std::string safe_file_name(std::string_view name) {
    std::string replaced;
    replaced.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const CodePoint cp = decode_utf8(name, i);
        if (!cp.valid)
            replaced += "\xEF\xBF\xBD";
        else if (refused_in_names(cp.value))
            replaced += '-';
        else
            replaced.append(name.substr(i, cp.length));
        i += cp.length;
    }

    // White space goes first so that dots behind it are reached, and again for what the dots were
    // hiding: " .. a " becomes ".. a", then " a", then "a".
    const std::string_view kept = trim_white_space(trim_dots(trim_white_space(replaced)));
    if (kept.empty()) return std::string(kFallbackFileName);

    // The cut is measured after replacing, since one bad byte grows to three, and moves by whole
    // characters, so neither limit can split one.
    size_t end = 0;
    for (size_t chars = 0; end < kept.size() && chars < kSafeNameMaxChars; ++chars) {
        const size_t len = decode_utf8(kept, end).length;
        if (end + len > kSafeNameMaxBytes) break;
        end += len;
    }
    return std::string(kept.substr(0, end));
}

std::string upload_file_name(std::string_view ticket_name, const std::filesystem::path& local) {
    // An empty name or one of slashes alone counts as no name, and the local file's own name is
    // used.
    if (ticket_name.find_first_not_of('/') != std::string_view::npos)
        return std::string(ticket_name);
    return lossy_utf8(local.filename().native());
}

std::string single_file_name(std::string_view ticket_name) {
    while (!ticket_name.empty() && ticket_name.back() == '/') ticket_name.remove_suffix(1);
    // "a/b/" has become "a/b" here and leaves "b"; a name of slashes alone is empty by now and
    // ends as the fallback name.
    if (const size_t slash = ticket_name.rfind('/'); slash != std::string_view::npos)
        ticket_name.remove_prefix(slash + 1);
    return safe_file_name(ticket_name);
}

}  // namespace vantoro::desktop
