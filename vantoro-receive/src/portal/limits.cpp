/*
 * Checks chosen files against the limits of a send link and words each broken limit as a sentence
 * for the user. File types, file count, size per submission and remaining room are tested
 * independently, so one choice can yield several sentences. An empty result means that no limit
 * was found broken.
 */
#include "vantoro/receive/portal/limits.hpp"

#include <cmath>
#include <cstdio>

#include "vantoro/util/ascii.hpp"

namespace vantoro::receive {
namespace {

// "." and what follows the last dot of the path's last name, A-Z folded to
// lower case; empty for a name without a dot or whose only dot comes first.
std::string file_type(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // "docs/A.tar.GZ" gives ".gz", while ".profile" gives an empty type.
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return ascii_lowercase(name.substr(dot));
}

std::string name_of(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "a", "a and b", "a, b and c".
std::string joined_types(const std::vector<std::string>& types) {
    std::string out;
    for (size_t i = 0; i < types.size(); ++i) {
        // Three types are joined with ", " before the second and " and " before the last.
        if (i > 0) out += i + 1 == types.size() ? " and " : ", ";
        out += types[i];
    }
    return out;
}

// Names the first file whose type is not allowed and counts the others: with three failing files
// the text ends in "and 2 other files". An empty allowed list means that every type passes.
std::optional<std::string> types_text(const SendInfo& send,
                                      std::span<const engine::PlannedFile> files) {
    if (send.allowed_types.empty()) return std::nullopt;
    size_t failing = 0;
    std::string first;
    for (const auto& f : files) {
        const std::string type = file_type(f.path);
        bool allowed = false;
        // Only the file's side has been folded to lower case, so an allowed type matches when it
        // is in lower case and starts with the dot.
        for (const auto& t : send.allowed_types) allowed = allowed || t == type;
        if (allowed) continue;
        if (failing++ == 0) first = name_of(f.path);
    }
    if (failing == 0) return std::nullopt;
    std::string more;
    if (failing == 2) more = " and 1 other file";
    if (failing > 2) more = " and " + std::to_string(failing - 1) + " other files";
    return "This link takes only " + joined_types(send.allowed_types) + " files. Remove \"" +
           first + "\"" + more + ".";
}

}  // namespace

std::vector<std::string> limits_text(const SendInfo& send,
                                     std::span<const engine::PlannedFile> files) {
    std::vector<std::string> out;
    if (files.empty()) return out;
    if (auto t = types_text(send, files)) out.push_back(std::move(*t));
    // A limit that is not set is skipped, and reaching one exactly is allowed: three files pass a
    // limit of three.
    if (send.max_files && *send.max_files < files.size()) {
        out.push_back("This link takes up to " + std::to_string(*send.max_files) + " file" +
                      (*send.max_files == 1 ? "" : "s") + " at a time, and " +
                      std::to_string(files.size()) + " are chosen.");
    }
    // Saturating: sizes near 2^64 must not wrap round to a total that fits.
    uint64_t total = 0;
    for (const auto& f : files) total = f.size > UINT64_MAX - total ? UINT64_MAX : total + f.size;
    if (send.max_bytes_per_submission && *send.max_bytes_per_submission < total) {
        out.push_back("This link takes up to " + size_text(*send.max_bytes_per_submission) +
                      " at a time, and what is chosen comes to " + size_text(total) + ".");
    }
    if (send.room_left && *send.room_left < total) {
        out.push_back("This link has room for " + size_text(*send.room_left) +
                      " more, and what is chosen comes to " + size_text(total) + ".");
    }
    return out;
}

// Uses decimal units, so 1 KB is 1000 bytes.
std::string size_text(uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
    double v = static_cast<double>(bytes) / 1000.0;
    size_t unit = 0;
    // Stops at the last unit, so the index stays inside kUnits and the largest 64-bit value reads
    // "18447 PB".
    while (v >= 1000.0 && unit + 1 < std::size(kUnits)) {
        v /= 1000.0;
        ++unit;
    }
    // One decimal is shown only below 10 and only when it matters: 1500 bytes give "1.5 KB", 1040
    // give "1 KB" (0.04 from whole), and 12345678 give "12 MB".
    const double r = std::round(v);
    char buf[64];
    if (v < 10.0 && std::fabs(v - r) > 0.05)
        std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
    else
        std::snprintf(buf, sizeof buf, "%.0f %s", r, kUnits[unit]);
    return buf;
}

}  // namespace vantoro::receive
