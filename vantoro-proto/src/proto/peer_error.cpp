/*
 * Turns a peer's reject or error message into a local error, after shortening file paths in the
 * peer's text. The text is taken apart at ": " and then at spaces; a piece that starts as a path
 * is dropped, and a path inside a piece shrinks to its last component.
 */
#include "vantoro/proto/peer_error.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "vantoro/util/white_space.hpp"

namespace vantoro::proto {
namespace {

bool is_slash(char c) {
    return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool looks_like_path(std::string_view s) {
    if (s.size() < 2) return false;
    if (is_slash(s[0])) {
        char c = s[1];
        return !(c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r');
    }
    return s.size() >= 3 && is_ascii_letter(s[0]) && s[1] == ':' && is_slash(s[2]);
}

std::string_view last_component(std::string_view word) {
    while (!word.empty() && is_slash(word.back())) word.remove_suffix(1);
    size_t cut = word.find_last_of("/\\");
    return cut == std::string_view::npos ? word : word.substr(cut + 1);
}

// Splits at every occurrence of `sep`, keeping empty pieces.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> out;
    size_t from = 0;
    for (size_t at; (at = s.find(sep, from)) != std::string_view::npos; from = at + sep.size())
        out.push_back(s.substr(from, at - from));
    out.push_back(s.substr(from));
    return out;
}

}  // namespace

// For example "open failed: /tmp/x: denied at /srv/a/b.txt" becomes "open failed: denied at
// b.txt".
std::string scrub_paths(std::string_view text) {
    std::string out;
    bool first_part = true;
    for (std::string_view part : split(text, ": ")) {
        if (looks_like_path(trim_white_space(part))) continue;
        // The separator depends on whether a piece was kept, so a dropped first piece leaves no
        // stray ": " in front.
        if (!first_part) out += ": ";
        first_part = false;
        bool first_word = true;
        for (std::string_view word : split(part, " ")) {
            if (!first_word) out += ' ';
            first_word = false;
            out += looks_like_path(word) ? last_component(word) : word;
        }
    }
    return out;
}

// Returns nullopt for every other kind of message, which means the peer has not refused anything.
std::optional<vantoro::Error> peer_refusal_error(const Msg& m) {
    if (auto* reject = std::get_if<msg::Reject>(&m))
        return vantoro::Error::peer("the receiver refused the file: " +
                                    scrub_paths(reject->reason));
    if (auto* error = std::get_if<msg::Error>(&m))
        return vantoro::Error::peer("the other side reported an error: " + scrub_paths(error->msg));
    return std::nullopt;
}

}  // namespace vantoro::proto
