#include "vantoro/proto/peer_text.hpp"

#include "vantoro/proto/peer_error.hpp"

namespace vantoro::proto {

std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    size_t end = max_bytes;
    // Step back over continuation bytes to the start of the cut character, then
    // drop that character when it does not fit whole.
    size_t start = end;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 3)
        --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) end = start;
    return text.substr(0, end);
}

namespace {

// Cuts the text until the message made from it fits; each round removes at
// least the overshoot, so escapes that grow in JSON are accounted for.
template <typename Make>
Msg fitted(std::string_view text, size_t max_json, Make make) {
    std::string scrubbed = scrub_paths(text);
    std::string_view t = scrubbed;
    for (;;) {
        Msg m = make(std::string(t));
        size_t len = msg_to_json(m).size();
        if (len <= max_json || t.empty()) return m;
        size_t over = len - max_json;
        t = cut_at_char_boundary(t, t.size() > over ? t.size() - over : 0);
    }
}

}  // namespace

Msg error_for_peer(std::string_view text, size_t max_json) {
    return fitted(text, max_json, [](std::string s) { return Msg{msg::Error{std::move(s)}}; });
}

Msg reject_for_peer(std::string_view reason, size_t max_json) {
    return fitted(reason, max_json, [](std::string s) { return Msg{msg::Reject{std::move(s)}}; });
}

}  // namespace vantoro::proto
