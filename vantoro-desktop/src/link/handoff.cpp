/*
 * Reads a link whose text is base64url over a JSON envelope and gives back its host, web port and
 * code. The wrapping is peeled off first, then the bytes are decoded, the JSON is read into an
 * Envelope and the fields are checked. Failures of these steps all give the same nullopt, which
 * open_link_text takes as a sign to try the text as a ticket instead.
 */
#include "vantoro/desktop/link/handoff.hpp"

#include "vantoro/desktop/link/link_text.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/json_record.hpp"
#include "vantoro/util/white_space.hpp"

namespace vantoro::desktop {
namespace {

constexpr size_t kMaxCodeLength = 128;

// Holds the fields until read_handoff has checked them: v and d must match fixed values, h, w and
// q go into the Handoff, and p, i and s are read but not used further.
struct Envelope {
    uint8_t v = 0;
    std::string h;
    uint16_t w = 0;
    std::string q;
    uint16_t p = 0;
    std::vector<uint32_t> i;
    std::string s;
    std::string d;
};

std::optional<Envelope> read_envelope(std::string_view json_text) {
    // The JSON reader would pass over a byte-order mark; an envelope has none.
    if (json_text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    Envelope e;
    json::Record r("struct HandoffEnvelope");
    r.required("v", e.v)
        .required("h", e.h)
        .defaulted("w", e.w)
        .required("q", e.q)
        .required("p", e.p)
        .required("i", e.i)
        .required("s", e.s)
        .required("d", e.d);
    auto read = json::read_document(json_text, [&](const json::Value& v) { return r.read(v); });
    if (!read) return std::nullopt;
    return e;
}

// '/', '@' and '?' are left out, so a host cannot bring a path or a user name into the address
// built from it. Empty text is refused.
bool host_chars(std::string_view host) {
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '[' ||
                        c == ']';
        if (!ok) return false;
    }
    return !host.empty();
}

bool code_chars(std::string_view code) {
    // A code of 128 characters passes and one of 129 does not.
    if (code.empty() || code.size() > kMaxCodeLength) return false;
    for (char c : code) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<Handoff> read_handoff(std::string_view text) {
    // No link comes near this size; longer text is not read at all.
    if (text.size() > kMaxLinkTextBytes) return std::nullopt;
    std::string_view s = trim_white_space(text);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    // Trimmed a second time because white space may also sit inside the quotes.
    s = trim_white_space(s);
    if (s.starts_with(kLinkScheme)) {
        s.remove_prefix(kLinkScheme.size());
        while (s.starts_with(kLinkTicketPath)) s.remove_prefix(kLinkTicketPath.size());
    }
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);

    auto bytes = base64url_decode(s);
    if (!bytes) return std::nullopt;
    auto e = read_envelope(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!e || e->v != 3 || e->d != "receive" || !host_chars(e->h) || !code_chars(e->q))
        return std::nullopt;
    // A web port of 0, which is also what a missing w leaves, is read as 443 by open_handoff.
    return Handoff{std::move(e->h), e->w, std::move(e->q)};
}

}  // namespace vantoro::desktop
