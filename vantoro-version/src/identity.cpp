/*
 * Builds the text a program uses to name itself and reads such texts back. The text has the form
 * product/version (os; arch), with the platform words fixed when the code is compiled. Reading
 * accepts a looser form: white space around it, either letter case in the product name and no
 * platform part. A wrong product or version refuses the whole text, while a bad platform piece
 * leaves just its own field empty.
 */
#include "vantoro/version/identity.hpp"

#include "unicode.hpp"
#include "vantoro/util/ascii.hpp"
#include "vantoro/util/white_space.hpp"

namespace vantoro::version {

namespace {
constexpr std::string_view platform_word() {
#if defined(__linux__)
    return "linux";
#elif defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "unknown";
#endif
}

constexpr std::string_view arch_word() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

bool ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool valid_version_text(std::string_view v) {
    // The first character must be a digit, so "1.0-rc.1+b7" passes and "beta" fails; 64 bytes
    // still pass and 65 do not.
    if (v.empty() || v.size() > 64 || v[0] < '0' || v[0] > '9') return false;
    for (char c : v) {
        if (!ascii_alnum(c) && c != '.' && c != '-' && c != '+') return false;
    }
    return true;
}

std::optional<std::string> platform_piece(std::string_view piece) {
    // Trimming comes before the length and character checks, so blanks beside the semicolons cost
    // nothing, while a blank inside, as in "bad word", drops the piece.
    piece = trim_white_space(piece);
    if (piece.empty() || piece.size() > 32) return std::nullopt;
    for (char c : piece) {
        if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return std::nullopt;
    }
    return std::string(piece);
}
}  // namespace

const std::string& identification_text() {
    // Never destroyed: detached probe and link threads may still read it while the
    // process runs its exit handlers.
    static const std::string& text =
        *new std::string(std::string(kProductName) + "/" + std::string(kVersion) + " (" +
                         std::string(platform_word()) + "; " + std::string(arch_word()) + ")");
    return text;
}

std::string version_line() {
    return std::string(kVersion) + " (" + std::string(kBuildId) + ")";
}

std::string_view component_name(ClientComponent c) {
    return c == ClientComponent::Desktop ? "Vantoro Desktop" : "the Vantoro command line";
}

std::optional<ClientIdentity> parse_client_identity(std::string_view text) {
    text = trim_white_space(text);
    size_t gap = detail::find_white_space(text);
    // Without white space gap is npos, and substr takes the whole text as the product.
    std::string_view product = text.substr(0, gap);
    std::string_view comment;
    if (gap != std::string_view::npos) {
        comment = text.substr(gap);
        // Leading white space only; the end was trimmed already.
        comment = trim_white_space(comment);
    }

    size_t slash = product.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view name = product.substr(0, slash);
    std::string_view version = product.substr(slash + 1);

    ClientIdentity id;
    if (equals_ignoring_ascii_case(name, "vantoro") ||
        equals_ignoring_ascii_case(name, "vantoro-cli")) {
        id.component = ClientComponent::CommandLine;
    } else if (equals_ignoring_ascii_case(name, "vantoro-desktop")) {
        id.component = ClientComponent::Desktop;
    } else {
        return std::nullopt;
    }
    if (!valid_version_text(version)) return std::nullopt;
    id.version = std::string(version);

    if (comment.starts_with('(')) {
        size_t close = comment.find(')');
        if (close != std::string_view::npos) {
            // The opening parenthesis is at 0, so the length is close - 1: for "(linux)" close is
            // 6 and five characters remain.
            std::string_view inside = comment.substr(1, close - 1);
            size_t semi = inside.find(';');
            id.os = platform_piece(inside.substr(0, semi));
            if (semi != std::string_view::npos) {
                std::string_view rest = inside.substr(semi + 1);
                // A second semicolon ends the architecture, so "linux; arm64; extra" gives arm64
                // and the rest is dropped.
                id.arch = platform_piece(rest.substr(0, rest.find(';')));
            }
        }
    }
    return id;
}

}  // namespace vantoro::version
