#pragma once
// Versions of released programs as the vendor's release records name them:
// three numbers and an optional pre-release text, ordered so that a
// pre-release comes before its release. This is its own rule, stricter than
// parse_version: nothing is trimmed and build metadata is refused.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantoro::version {

// One identifier of a pre-release text: a number, or any other text.
using PreReleaseId = std::variant<uint64_t, std::string>;

struct ReleaseVersion {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    bool release = true;  // no "-" in the text
    std::vector<PreReleaseId> pre;
};

// An optional "+" then one or more digits, fitting 64 bits; else none.
std::optional<uint64_t> parse_release_number(std::string_view text);

// "major.minor.patch" optionally followed by "-" and the pre-release text,
// whose dot-separated pieces (empty ones dropped) become identifiers.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// Numbers first; then a release ranks above a pre-release; then the
// identifiers pairwise (numbers below texts, numbers by value, texts by
// bytes), and a longer list above its own prefix.
std::strong_ordering compare_releases(const ReleaseVersion& a, const ReleaseVersion& b);

// The page of one release: the site, "releases/v", the version text with
// every byte outside A-Z a-z 0-9 - . _ ~ percent-encoded, and "/".
std::string release_page_address(std::string_view site, std::string_view version_text);

}  // namespace vantoro::version
