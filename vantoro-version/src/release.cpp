/*
 * Reads release versions, orders them and builds the address of a release's page. A text is cut at
 * its first dash: three numbers before it, dot-separated pre-release pieces after it, each kept as
 * a number where it parses as one and as text otherwise. The ordering compares the three numbers
 * first, and the pieces matter only when both versions are pre-releases.
 */
#include "vantoro/version/release.hpp"

#include <limits>

namespace vantoro::version {

namespace {

std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    // The last pass, which finds no separator, still adds its piece, so there is one piece more
    // than separators: "2..0" gives "2", "" and "0", and empty text gives one empty piece.
    for (;;) {
        const size_t cut = text.find(at);
        parts.push_back(text.substr(0, cut));
        if (cut == std::string_view::npos) return parts;
        text.remove_prefix(cut + 1);
    }
}

std::strong_ordering compare_ids(const PreReleaseId& a, const PreReleaseId& b) {
    const auto* an = std::get_if<uint64_t>(&a);
    const auto* bn = std::get_if<uint64_t>(&b);
    if (an && bn) return *an <=> *bn;
    // A number ranks below text, so 2.17.0-1 comes before 2.17.0-alpha.
    if (an) return std::strong_ordering::less;
    if (bn) return std::strong_ordering::greater;
    const int c = std::get<std::string>(a).compare(std::get<std::string>(b));
    return c < 0   ? std::strong_ordering::less
           : c > 0 ? std::strong_ordering::greater
                   : std::strong_ordering::equal;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::optional<uint64_t> parse_release_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, as the product could wrap: after 1844674407370955161 a digit
        // 5 reaches the maximum and passes, a 6 is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
    ReleaseVersion v;
    std::string_view core = text;
    std::string_view pre;
    if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        pre = text.substr(dash + 1);
        // The dash alone decides this, so "2.17.0-" is a pre-release with no pieces and ranks
        // below 2.17.0.
        v.release = false;
    }
    const auto numbers = split(core, '.');
    if (numbers.size() != 3) return std::nullopt;
    uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (size_t i = 0; i < 3; ++i) {
        auto n = parse_release_number(numbers[i]);
        if (!n) return std::nullopt;
        *fields[i] = *n;
    }
    if (!v.release) {
        for (std::string_view piece : split(pre, '.')) {
            if (piece.empty()) continue;
            if (auto n = parse_release_number(piece))
                v.pre.emplace_back(*n);
            else
                v.pre.emplace_back(std::string(piece));
        }
    }
    return v;
}

std::strong_ordering compare_releases(const ReleaseVersion& a, const ReleaseVersion& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.release != b.release)
        return a.release ? std::strong_ordering::greater : std::strong_ordering::less;
    for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
        if (auto c = compare_ids(a.pre[i], b.pre[i]); c != 0) return c;
    // All shared pieces are equal here, so the longer list wins: rc.1.1 is above rc.1.
    return a.pre.size() <=> b.pre.size();
}

std::string release_page_address(std::string_view site, std::string_view version_text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(site);
    out += "releases/v";
    for (char ch : version_text) {
        // Unsigned, since a negative char would shift to a negative index below; 0xC3 becomes %C3.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    out += '/';
    return out;
}

}  // namespace vantoro::version
