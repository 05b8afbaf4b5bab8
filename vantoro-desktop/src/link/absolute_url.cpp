/*
 * Parses text into an absolute URL and writes it back in one normal form, much as the WHATWG URL
 * Standard does without a base URL. parse_absolute_url cleans the text, parse runs a state machine
 * over its code points to fill a Url, and serialize joins the parts again. Along the way hosts go
 * to parse_host, which tells IPv6, IPv4 and names apart, and other text is percent-encoded as it
 * is read. A refused scheme, host or port ends the whole parse with nullopt.
 */
#include "vantoro/desktop/link/absolute_url.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "vantoro/util/ascii.hpp"
#include "vantoro/util/utf8.hpp"

namespace vantoro::desktop {
namespace {

// Marks the end of input. It lies above U+10FFFF, so no decoded character equals it, and it fails
// the letter, digit and hex tests.
constexpr char32_t kEnd = 0xFFFFFFFF;

bool is_alpha(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char32_t c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The character must already have passed is_hex. Setting bit 0x20 lowers a letter's case, so 'F'
// and 'f' both give 15.
int hex_value(char32_t c) {
    if (is_digit(c)) return static_cast<int>(c - '0');
    return static_cast<int>((c | 0x20) - 'a' + 10);
}

// The percent-encode sets, each a superset of the one before it.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so escapes already in the input pass unchanged: "%20" does not
// become "%2520". Control bytes and those above 0x7E are encoded under each set, which covers
// every byte of a multi-byte character.
bool in_set(unsigned char b, Set set) {
    if (b < 0x20 || b > 0x7E) return true;
    switch (set) {
        case Set::C0:
            return false;
        case Set::Fragment:
            return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
        case Set::Query:
            return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
        case Set::SpecialQuery:
            return in_set(b, Set::Query) || b == '\'';
        case Set::Path:
            return in_set(b, Set::Query) || b == '?' || b == '`' || b == '{' || b == '}';
        case Set::Userinfo:
            return in_set(b, Set::Path) || b == '/' || b == ':' || b == ';' || b == '=' ||
                   b == '@' || (b >= '[' && b <= '^') || b == '|';
    }
    return true;
}

// Encoding works on UTF-8 bytes rather than code points: U+00E9 is the bytes C3 A9 and comes out
// as "%C3%A9".
void append_encoded(std::string& out, char32_t c, Set set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string bytes;
    append_utf8(bytes, c);
    for (unsigned char b : bytes) {
        if (in_set(b, set)) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += static_cast<char>(b);
        }
    }
}

std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "ftp") return 21;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

// The answer steers parse: for these schemes a backslash counts as a slash and the host is read as
// a domain or IPv4 address instead of being kept opaque. "file" is named by itself because it has
// no default port.
bool is_special(std::string_view scheme) {
    return scheme == "file" || default_port(scheme);
}

bool forbidden_host(char32_t c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// This runs on the percent-decoded name, so an escaped delimiter such as "%2F" is refused as '/',
// and a '%' still present is refused as well.
bool forbidden_domain(char32_t c) {
    return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IPv6 ------------------------------------------------------------------

using Ipv6 = std::array<uint16_t, 8>;

// Takes the text between the brackets. Pieces are filled from the left, and those that follow "::"
// are moved to the end afterwards. Without "::", exactly eight pieces are required.
std::optional<Ipv6> parse_ipv6(std::u32string_view in) {
    Ipv6 a{};
    size_t piece = 0;
    std::optional<size_t> compress;
    size_t p = 0;
    auto at = [&](size_t i) { return i < in.size() ? in[i] : kEnd; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // compress is the index of the first piece after "::". Stepping piece first leaves one
        // zero piece before it, so "::" stands for at least one.
        compress = ++piece;
    }
    while (at(p) != kEnd) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (at(p) != kEnd) {
                std::optional<unsigned> part;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                // Leading zeros are refused: "0" is fine, but in "01" the second digit finds the
                // part equal to 0. Testing the range after each digit keeps the value from growing
                // past 2559.
                while (is_digit(at(p))) {
                    unsigned n = at(p) - '0';
                    if (!part)
                        part = n;
                    else if (*part == 0)
                        return std::nullopt;
                    else
                        part = *part * 10 + n;
                    if (*part > 255) return std::nullopt;
                    ++p;
                }
                a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + *part);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon needs a piece after it, so "1:" fails here; in "1::" the second colon
            // is handled at the top of the loop.
            if (at(p) == kEnd) return std::nullopt;
        } else if (at(p) != kEnd) {
            return std::nullopt;
        }
        a[piece++] = static_cast<uint16_t>(value);
    }
    // Moves the pieces after "::" to the end, last one first. For "::1", piece is 2 and compress
    // is 1, so a single swap puts a[1] into a[7] and leaves zeros before it.
    if (compress) {
        size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return a;
}

std::string serialize_ipv6(const Ipv6& a) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<size_t> compress;
    size_t best = 1;
    for (size_t i = 0; i < 8;) {
        size_t j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool skipping = false;
    for (size_t i = 0; i < 8; ++i) {
        if (skipping && a[i] == 0) continue;
        skipping = false;
        if (compress == i) {
            // The piece before the run has already written its ':', so one more completes the
            // "::"; a run at the very start must write both. Pieces 1, six zeros and 8 give "1:",
            // ":" and "8".
            out += i == 0 ? "::" : ":";
            skipping = true;
            continue;
        }
        std::string piece;
        unsigned v = a[i];
        do {
            piece.insert(piece.begin(), kHex[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += piece;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// --- IPv4 ------------------------------------------------------------------

// Large enough to fail every range test, small enough never to overflow.
constexpr uint64_t kHuge = uint64_t{1} << 40;

// The prefix chooses the base: "0x1F" is 31, "017" is 15, and a bare "0x" is 0 because no digits
// remain. "08" is refused, as 8 is not an octal digit. Overlong numbers stick at kHuge and so fail
// the range tests in parse_ipv4 instead of wrapping to a small value.
std::optional<uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char ch : s) {
        const char32_t c = static_cast<unsigned char>(ch);
        unsigned digit = 0;
        if (radix == 16 && is_hex(c))
            digit = static_cast<unsigned>(hex_value(c));
        else if (radix != 16 && c >= '0' && c < '0' + radix)
            digit = c - '0';
        else
            return std::nullopt;
        value = std::min(kHuge, value * radix + digit);
    }
    return value;
}

// At least one part is returned, an empty one for empty text, so callers can use back() without a
// test. The parts are views into the caller's string, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    bool digits = !last.empty();
    for (char c : last) digits = digits && is_digit(static_cast<unsigned char>(c));
    return digits || ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) out += '.';
    }
    return out;
}

// --- hosts -----------------------------------------------------------------

std::optional<std::string> parse_host(std::u32string_view in, bool opaque) {
    if (!in.empty() && in.front() == '[') {
        // This also turns away a lone "[", so the substr below has two brackets to strip.
        if (in.back() != ']') return std::nullopt;
        auto address = parse_ipv6(in.substr(1, in.size() - 2));
        if (!address) return std::nullopt;
        return serialize_ipv6(*address);
    }
    // Hosts of non-special schemes keep their case and their escapes and may be empty; the domain
    // and IPv4 rules further down do not apply to them.
    if (opaque) {
        std::string out;
        for (char32_t c : in) {
            if (forbidden_host(c)) return std::nullopt;
            append_encoded(out, c, Set::C0);
        }
        return out;
    }
    std::string bytes;
    for (char32_t c : in) append_utf8(bytes, c);
    std::string domain;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Decoding is done once, before lowering and before the checks, so "%41" ends up as 'a'. A
        // '%' without two hex digits is copied and refused later by forbidden_domain.
        if (bytes[i] == '%' && i + 2 < bytes.size() &&
            is_hex(static_cast<unsigned char>(bytes[i + 1])) &&
            is_hex(static_cast<unsigned char>(bytes[i + 2]))) {
            domain += static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                                        hex_value(static_cast<unsigned char>(bytes[i + 2])));
            i += 2;
        } else {
            domain += bytes[i];
        }
    }
    // Names beyond ASCII, and labels in their ASCII-compatible encoding, would
    // need the international domain name rules: refused instead.
    for (char& c : domain) {
        if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
        c = ascii_lower(c);
    }
    // Comes after the lowering, so "XN--" is caught too, and looks at each label because the
    // prefix may stand in any of them.
    for (auto label : split_dots(domain))
        if (label.starts_with("xn--")) return std::nullopt;
    if (domain.empty()) return std::nullopt;
    for (char c : domain)
        if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

// --- paths -----------------------------------------------------------------

bool single_dot(std::string_view s) {
    return s == "." || equals_ignoring_ascii_case(s, "%2e");
}

// The escaped spellings count because append_encoded leaves them as they are; otherwise
// "/a/%2e%2e/b" would keep a step upwards in its path.
bool double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
           equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

bool windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
           (s[1] == ':' || s[1] == '|');
}

bool normalized_windows_drive_letter(std::string_view s) {
    return windows_drive_letter(s) && s[1] == ':';
}

struct Url {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;
    std::optional<uint16_t> port;
    std::vector<std::string> path;
    std::optional<std::string> opaque_path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 &&
        normalized_windows_drive_letter(url.path[0]))
        return;
    if (!url.path.empty()) url.path.pop_back();
}

std::string serialize(const Url& url) {
    std::string out = url.scheme + ":";
    if (url.host) {
        out += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) out += ":" + url.password;
            out += "@";
        }
        out += *url.host;
        if (url.port) out += ":" + std::to_string(*url.port);
    }
    if (url.opaque_path) {
        out += *url.opaque_path;
    } else {
        if (!url.host && url.path.size() > 1 && url.path[0].empty()) out += "/.";
        for (const auto& segment : url.path) out += "/" + segment;
    }
    if (url.query) out += "?" + *url.query;
    if (url.fragment) out += "#" + *url.fragment;
    return out;
}

enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Walks p over the input, with c the character there. A state that wants the next one to see the
// same character steps p back, and the loop's ++p returns to it. `ascii` and `buffer` are shared
// by several states, so each clears what it has used before handing over; the drive letter in
// FileHost is passed on in `ascii` on purpose.
std::optional<Url> parse(const std::u32string& in) {
    Url url;
    State state = State::SchemeStart;
    std::string ascii;      // scheme, port digits, path segment (encoded)
    std::u32string buffer;  // authority and host
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    bool special = false;
    const auto size = static_cast<std::ptrdiff_t>(in.size());
    auto at = [&](std::ptrdiff_t i) {
        return i >= 0 && i < size ? in[static_cast<size_t>(i)] : kEnd;
    };

    for (std::ptrdiff_t p = 0;; ++p) {
        const char32_t c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (!is_alpha(c)) return std::nullopt;
                ascii += ascii_lower(static_cast<char>(c));
                state = State::Scheme;
                break;
            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    ascii += ascii_lower(static_cast<char>(c));
                } else if (c == ':') {
                    url.scheme = std::exchange(ascii, {});
                    special = is_special(url.scheme);
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (special) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        // Consumes the slash that was only looked at, so PathOrAuthority sees the
                        // character after it.
                        ++p;
                    } else {
                        url.opaque_path.emplace();
                        state = State::OpaquePath;
                    }
                } else {
                    return std::nullopt;  // no scheme, and no base to resolve against
                }
                break;
            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && at(p + 1) == '/')
                    ++p;
                else
                    --p;
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;
            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::Authority:
                if (c == '@') {
                    // A second '@' shows that the earlier one belonged to the user info, so it is
                    // put back in escaped form: "a@b@h" gives the user name "a%40b" and the host
                    // "h".
                    if (at_sign_seen) buffer.insert(0, U"%40");
                    at_sign_seen = true;
                    for (char32_t b : buffer) {
                        // Only the first ':' separates the name from the password; later ones are
                        // kept and encoded as "%3A".
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username, b,
                                       Set::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEnd || c == '/' || c == '?' || c == '#' ||
                           (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    // What was buffered since the last '@' is host and port, so p goes back for
                    // Host to read it again. For "h:80/" the buffer holds 4 characters, p drops by
                    // 5 from the '/', and the loop's ++p lands on the 'h'.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += c;
                }
                break;
            case State::Host:
                // Colons inside brackets belong to an IPv6 address and must not begin a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    url.host = parse_host(buffer, !special);
                    if (!url.host) return std::nullopt;
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEnd || c == '/' || c == '?' || c == '#' ||
                           (special && c == '\\')) {
                    --p;
                    if (special && buffer.empty()) return std::nullopt;
                    url.host = parse_host(buffer, !special);
                    if (!url.host) return std::nullopt;
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += c;
                }
                break;
            case State::Port:
                if (is_digit(c)) {
                    ascii += static_cast<char>(c);
                } else if (c == kEnd || c == '/' || c == '?' || c == '#' ||
                           (special && c == '\\')) {
                    if (!ascii.empty()) {
                        uint32_t port = 0;
                        for (char d : ascii) {
                            port = port * 10 + static_cast<uint32_t>(d - '0');
                            if (port > 65535) return std::nullopt;
                        }
                        if (default_port(url.scheme) != port)
                            url.port = static_cast<uint16_t>(port);
                        ascii.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return std::nullopt;
                }
                break;
            case State::File:
                url.host = std::string();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileHost:
                if (c == kEnd || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    std::string plain;
                    for (char32_t b : buffer) append_utf8(plain, b);
                    if (windows_drive_letter(plain)) {
                        // The drive letter stays in the buffer as the first path segment.
                        ascii = plain;
                        buffer.clear();
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = std::string();
                        state = State::PathStart;
                    } else {
                        url.host = parse_host(buffer, false);
                        if (!url.host) return std::nullopt;
                        if (*url.host == "localhost") url.host = std::string();
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += c;
                }
                break;
            case State::PathStart:
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEnd) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;
            case State::Path:
                if (c == kEnd || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    // A dot segment that ends the path leaves an empty segment behind, so the
                    // closing slash survives: "/a/b/.." becomes "/a/", while "/a/b/../c" becomes
                    // "/a/c".
                    if (double_dot(ascii)) {
                        shorten_path(url);
                        if (!slash) url.path.emplace_back();
                    } else if (single_dot(ascii) && !slash) {
                        url.path.emplace_back();
                    } else if (!single_dot(ascii)) {
                        if (url.scheme == "file" && url.path.empty() && windows_drive_letter(ascii))
                            ascii[1] = ':';
                        url.path.push_back(ascii);
                    }
                    ascii.clear();
                    if (c == '?') {
                        url.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    append_encoded(ascii, c, Set::Path);
                }
                break;
            case State::OpaquePath:
                if (c == '?') {
                    url.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEnd) {
                    append_encoded(*url.opaque_path, c, Set::C0);
                }
                break;
            case State::Query:
                if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEnd) {
                    append_encoded(*url.query, c, special ? Set::SpecialQuery : Set::Query);
                }
                break;
            case State::Fragment:
                if (c != kEnd) append_encoded(*url.fragment, c, Set::Fragment);
                break;
        }
        // Tested after the switch so that states get to see kEnd and finish their work, such as
        // storing the last path segment. One that stepped p back keeps the loop going for the next
        // state.
        if (p >= size) break;
    }
    return url;
}

}  // namespace

std::optional<AbsoluteUrl> parse_absolute_url(std::string_view text) {
    // Checked first, so the loop below decodes only well-formed sequences.
    if (!valid_utf8(text)) return std::nullopt;
    std::u32string in;
    for (size_t i = 0; i < text.size();) {
        const CodePoint cp = decode_utf8(text, i);
        i += cp.length;
        // Tabs and line breaks anywhere are dropped.
        if (cp.value != 0x09 && cp.value != 0x0A && cp.value != 0x0D) in += cp.value;
    }
    // Controls and spaces at both ends are trimmed.
    size_t begin = 0, end = in.size();
    while (begin < end && in[begin] <= 0x20) ++begin;
    while (end > begin && in[end - 1] <= 0x20) --end;
    auto url = parse(in.substr(begin, end - begin));
    if (!url) return std::nullopt;
    return AbsoluteUrl{url->scheme, serialize(*url)};
}

}  // namespace vantoro::desktop
