/*
 * Reads certificates out of PEM text line by line and writes them back as PEM. scan_sections does
 * the reading: it hands each section, whole or damaged, to a callback, and the callers differ in
 * what damage means, one dropping the section and the other failing the text. The decoded bytes
 * are not parsed as X.509 here, so a returned entry may still turn out not to be a certificate.
 */
#include "vantoro/tls/pem.hpp"

#include <optional>

#include "file_read.hpp"

#include "vantoro/util/encoding.hpp"

namespace vantoro::tls {

namespace {

struct Section {
    std::string label;
    std::optional<Der> der;  // absent when the section is damaged
};

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// The label of a "-----BEGIN label-----" or "-----END label-----" line.
std::optional<std::string_view> marker_label(std::string_view line, std::string_view kind) {
    std::string_view head = kind == "BEGIN" ? "-----BEGIN " : "-----END ";
    constexpr std::string_view tail = "-----";
    if (line.size() < head.size() + tail.size() || !line.starts_with(head) ||
        !line.ends_with(tail)) {
        return std::nullopt;
    }
    // The 27 characters of "-----BEGIN CERTIFICATE-----" lose 11 in front and 5 behind, leaving
    // the 11 of the label.
    return line.substr(head.size(), line.size() - head.size() - tail.size());
}

// Every section of the text in order. A section ends at its END line; a BEGIN
// line inside a section, a mismatched END label, a body that is not base64 and
// a section that never ends all make it damaged.
template <typename Fn>
void scan_sections(std::string_view text, Fn&& on_section) {
    std::optional<std::string> label;
    std::string body;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim_blanks(text.substr(pos, end - pos));
        // Steps over one break character, so "\r\n" yields an extra empty line, which adds nothing
        // to the body. At the end of the text pos becomes size + 1, which ends the loop.
        pos = end + 1;

        if (auto begin = marker_label(line, "BEGIN")) {
            // The open section is reported as damaged and the new one starts clean, so a cut-off
            // certificate does not spoil the one after it.
            if (label) on_section(Section{*label, std::nullopt});
            label = std::string(*begin);
            body.clear();
            continue;
        }
        // A stray END line outside a section is passed over here too and is not damage.
        if (!label) continue;
        if (auto closing = marker_label(line, "END")) {
            if (*closing != *label) {
                on_section(Section{*label, std::nullopt});
            } else {
                auto der = base64_decode(body);
                on_section(
                    Section{*label, der ? std::optional<Der>(std::move(*der)) : std::nullopt});
            }
            // A mismatched END closes the section as well, so the lines after it are not gathered
            // into the body.
            label.reset();
            continue;
        }
        for (char c : line) {
            if (c != ' ' && c != '\t') body += c;
        }
    }
    if (label) on_section(Section{*label, std::nullopt});
}

}  // namespace

std::vector<Der> pem_certificates(std::string_view text) {
    std::vector<Der> out;
    scan_sections(text, [&](Section s) {
        if (s.label == "CERTIFICATE" && s.der) out.push_back(std::move(*s.der));
    });
    return out;
}

Result<std::vector<Der>> pem_certificates_strict(std::string_view text) {
    std::vector<Der> out;
    bool damaged = false;
    scan_sections(text, [&](Section s) {
        // Damage counts whatever the label, so a broken private key section fails the text too.
        // Text without sections gives an empty list, not a failure.
        if (!s.der) damaged = true;
        if (s.label == "CERTIFICATE" && s.der) out.push_back(std::move(*s.der));
    });
    if (damaged) return fail("damaged PEM section");
    return out;
}

std::vector<Der> read_pem_certificates(const std::filesystem::path& path) {
    // No size limit is passed here, unlike for the bundle files of the root set.
    auto text = detail::read_whole_file(path);
    if (!text) return {};
    return pem_certificates(*text);
}

std::string write_pem(std::span<const uint8_t> der) {
    std::string b64 = base64_encode(der);
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) {
        // append stops at the end of the string: 100 characters give lines of 64 and 36.
        out.append(b64, i, 64);
        out += '\n';
    }
    out += "-----END CERTIFICATE-----\n";
    return out;
}

}  // namespace vantoro::tls
