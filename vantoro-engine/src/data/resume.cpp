#include "vantoro/engine/data/resume.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "vantoro/engine/data/part_file.hpp"
#include "vantoro/util/json.hpp"

namespace vantoro::engine {

namespace fs = std::filesystem;

std::string resume_state_to_json(const ResumeState& s) {
    std::string out = "{\"v\":" + std::to_string(s.v) + ",\"size\":" + std::to_string(s.size) +
                      ",\"mtime\":" + (s.mtime ? std::to_string(*s.mtime) : "null") +
                      ",\"ranges\":[";
    for (size_t i = 0; i < s.ranges.size(); ++i) {
        if (i) out += ',';
        out +=
            '[' + std::to_string(s.ranges[i].start) + ',' + std::to_string(s.ranges[i].end) + ']';
    }
    return out + "]}";
}

Result<void> save_resume_state(const fs::path& resume_path, std::optional<uint64_t> size,
                               std::optional<int64_t> mtime, ReceivedState& received,
                               PendingCopies& pending, const platform::File& part_file) {
    if (!size) return {};
    RangeList held = received.on_disk_list();
    {
        std::lock_guard lk(pending.mu);
        for (const ByteRange& r : pending.ranges) held = remove_range(held, r.start, r.end);
    }
    if (held.empty()) {
        ::unlink(resume_path.c_str());
        return {};
    }
    // Everything in `held` was written before it was recorded as received;
    // once this flush returns it is on the disk.
    VT_TRY_CTX(part_file.sync_data(), "cannot flush the part file");
    const std::string text = resume_state_to_json({1, *size, mtime, std::move(held)});
    return write_file_atomically(
        resume_path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<ResumeState> parse_resume_state(std::string_view text) {
    return json::read_document(text, [](const json::Value& v) -> Result<ResumeState> {
        ResumeState s;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        json::Record rec("struct ResumeState");
        rec.required("v", s.v)
            .required("size", s.size)
            .optional("mtime", s.mtime)
            .required("ranges", ranges);
        VT_TRY(rec.read(v));
        for (auto [a, b] : ranges) s.ranges.push_back({a, b});
        return s;
    });
}

std::optional<ResumeState> read_resume_state(const fs::path& part_path, const fs::path& resume_path,
                                             uint64_t size, std::optional<int64_t> mtime,
                                             bool absent_mtimes_match) {
    auto bytes = read_side_file(resume_path);
    if (!bytes) return std::nullopt;
    auto state = parse_resume_state(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!state || state->v != 1 || state->size != size) return std::nullopt;
    bool both_absent = absent_mtimes_match && !state->mtime && !mtime;
    if (!both_absent && (!state->mtime || !mtime || *state->mtime != *mtime)) return std::nullopt;
    // The part file itself, not what a link at its path points to; a file
    // with a second name would be replaced on opening, so its record is void.
    struct stat st{};
    if (::lstat(part_path.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::nullopt;
    if (static_cast<uint64_t>(st.st_size) != size) return std::nullopt;
    uint64_t prev_end = 0;
    for (const ByteRange& r : state->ranges) {
        if (r.start < prev_end || r.end <= r.start || r.end > size) return std::nullopt;
        prev_end = r.end;
    }
    return std::move(*state);
}

std::optional<RangeList> load_resume_state(const fs::path& path, uint64_t size, int64_t mtime) {
    fs::path resume = path;
    resume += ".resume";
    auto state = read_resume_state(path, resume, size, mtime);
    if (!state) return std::nullopt;
    return std::move(state->ranges);
}

}  // namespace vantoro::engine
