#include "vantoro/engine/data/plan.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace vantoro::engine {

namespace fs = std::filesystem;

fs::path seed_path(const fs::path& part_path) {
    fs::path p = part_path;
    p += ".seed";
    return p;
}

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (s.size() - i <= n) return false;  // truncated sequence
        for (size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

void append_json_string(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

}  // namespace

Result<std::string> plan_to_json(const Plan& plan) {
    const std::string& basis = plan.basis.native();
    if (!valid_utf8(basis)) return fail("path contains invalid UTF-8 characters");
    std::string out = "{\"v\":" + std::to_string(plan.v) +
                      ",\"size\":" + std::to_string(plan.size) +
                      ",\"mtime\":" + std::to_string(plan.mtime) + ",\"basis\":";
    append_json_string(out, basis);
    out += ",\"basis_size\":" + std::to_string(plan.basis_size) +
           ",\"basis_changed\":" + std::to_string(plan.basis_changed) + ",\"runs\":[";
    for (size_t i = 0; i < plan.runs.size(); ++i) {
        const Reuse& r = plan.runs[i];
        if (i) out += ',';
        out += "{\"at\":" + std::to_string(r.at) + ",\"from\":" + std::to_string(r.from) +
               ",\"len\":" + std::to_string(r.len) + "}";
    }
    out += "]}";
    return out;
}

void remove_seed_file(const fs::path& part_path) {
    ::unlink(seed_path(part_path).c_str());
}

std::vector<Reuse> subtract_ranges_from_runs(const std::vector<Reuse>& runs,
                                             const RangeList& held) {
    std::vector<Reuse> out;
    for (const Reuse& run : runs) {
        const uint64_t run_end = run.at + run.len;
        // First held range that ends beyond the run's start.
        auto it = std::partition_point(held.begin(), held.end(),
                                       [&](const ByteRange& r) { return r.end <= run.at; });
        uint64_t pos = run.at;
        for (; it != held.end() && it->start < run_end; ++it) {
            if (it->start > pos) out.push_back({pos, run.from + (pos - run.at), it->start - pos});
            pos = std::max(pos, it->end);
        }
        if (pos < run_end) out.push_back({pos, run.from + (pos - run.at), run_end - pos});
    }
    return out;
}

std::vector<Reuse> runs_to_copy_jobs(std::vector<Reuse>&& runs) {
    return std::move(runs);
}

Result<void> error_with_path_context(Result<void> result, const fs::path& part_path) {
    if (result) return result;
    return fail(std::move(result).error().context("cannot write beside " + part_path.string()));
}

}  // namespace vantoro::engine
