/*
 * Works out which parts of a new file can be copied from an old one and puts them into a plan.
 * Chunks of both lists are matched by id and length and joined into runs, and the runs go into the
 * plan with the old file's path, size and modification time. A separate helper converts Windows
 * file times to Unix nanoseconds.
 */
#include "vantoro/engine/delta/match.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "vantoro/engine/data/stamp.hpp"

namespace vantoro::engine::delta {

namespace {

struct ChunkKey {
    ChunkId id;
    uint32_t len;
    bool operator==(const ChunkKey&) const = default;
};

struct ChunkKeyHash {
    size_t operator()(const ChunkKey& k) const {
        // The ids are already uniformly spread digests.
        uint64_t v;
        std::memcpy(&v, k.id.data(), sizeof v);
        return static_cast<size_t>(v ^ (uint64_t{k.len} * 0x9E3779B97F4A7C15ull));
    }
};

// A stretch of the new file covered without a gap by one or more runs.
struct Span {
    uint64_t start;
    uint64_t end;
    size_t first_run;  // runs [first_run, last_run) of the run list
    size_t last_run;
};

// The Unix epoch in 100 ns ticks since 1601, the unit and start of a FILETIME.
constexpr int64_t kFiletimeOf1970 = 116'444'736'000'000'000;

}  // namespace

// The result is in ascending order of `at`, without overlaps, because the new file is walked front
// to back.
std::vector<Reuse> match_chunks(std::span<const ChunkEntry> new_entries,
                                std::span<const ChunkEntry> old_entries) {
    std::vector<Reuse> runs;
    if (old_entries.empty() || new_entries.empty()) return runs;

    // The first place of each chunk in the old file.
    std::unordered_map<ChunkKey, uint64_t, ChunkKeyHash> first_at;
    first_at.reserve(old_entries.size());
    uint64_t offset = 0;
    for (const ChunkEntry& e : old_entries) {
        // try_emplace leaves an existing entry alone, so a repeated chunk keeps its first offset.
        first_at.try_emplace(ChunkKey{e.id, e.len}, offset);
        offset += e.len;
    }

    uint64_t at = 0;
    for (const ChunkEntry& e : new_entries) {
        if (auto hit = first_at.find(ChunkKey{e.id, e.len}); hit != first_at.end()) {
            const uint64_t from = hit->second;
            // Extends a run only if it continues in both files. New chunks of 100 and 50 bytes at
            // 0 and 100, found at 400 and 500, make one run of 150; found at 400 and 700 they make
            // two runs, yet one span.
            if (!runs.empty() && runs.back().at + runs.back().len == at &&
                runs.back().from + runs.back().len == from)
                runs.back().len += e.len;
            else
                runs.push_back({at, from, e.len});
        }
        at += e.len;
    }

    // Spans: runs that follow one another in the new file, wherever they come
    // from in the old one.
    std::vector<Span> spans;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (!spans.empty() && spans.back().end == runs[i].at) {
            spans.back().end += runs[i].len;
            spans.back().last_run = i + 1;
        } else {
            spans.push_back({runs[i].at, runs[i].at + runs[i].len, i, i + 1});
        }
    }
    if (spans.size() <= kMaxReuseSpans) return runs;

    // Longest first; the stable sort lets the earlier of equally long spans survive the cut.
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.end - a.start > b.end - b.start;
    });
    spans.resize(kMaxReuseSpans);
    // Back to file order, so the kept runs ascend again. There may be more of them than
    // kMaxReuseSpans, which counts spans.
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.start < b.start; });
    std::vector<Reuse> kept;
    for (const Span& s : spans)
        kept.insert(kept.end(), runs.begin() + static_cast<ptrdiff_t>(s.first_run),
                    runs.begin() + static_cast<ptrdiff_t>(s.last_run));
    return kept;
}

// 15 ticks past 1970 give 0 seconds and 1,500 ns. Times before 1970 give nullopt.
std::optional<uint64_t> filetime_to_unix(uint32_t low, uint32_t high) {
    const auto v = static_cast<int64_t>((uint64_t{high} << 32) | low);
    if (v < kFiletimeOf1970) return std::nullopt;  // also every value with the top bit set
    const auto d = static_cast<uint64_t>(v - kFiletimeOf1970);
    const uint64_t seconds = d / 10'000'000;
    const uint64_t rest_ns = (d % 10'000'000) * 100;
    // Tests by division, as the product itself could wrap past 64 bits.
    if (seconds > (UINT64_MAX - rest_ns) / 1'000'000'000) return std::nullopt;
    return seconds * 1'000'000'000 + rest_ns;
}

Result<uint64_t> basis_mtime_or_error(std::optional<uint64_t> modified_ns) {
    if (!modified_ns) return fail("the old file has no modification time");
    return *modified_ns;
}

Result<Plan> plan_over_basis(const ChunkList& new_list, int64_t mtime, std::vector<Reuse> runs,
                             const std::filesystem::path& basis, const struct stat& basis_stat) {
    Plan plan;
    plan.size = new_list.size;
    plan.mtime = mtime;
    std::error_code ec;
    // An absolute path keeps naming the same place if the working directory changes; on failure
    // the path is used as given.
    plan.basis = std::filesystem::absolute(basis, ec);
    if (ec) plan.basis = basis;
    plan.basis_size = static_cast<uint64_t>(basis_stat.st_size);
    // A missing modification time ends the plan with an error.
    plan.basis_changed = VT_TRY(basis_mtime_or_error(modified_ns(basis_stat.st_mtim)));
    plan.runs = std::move(runs);
    return plan;
}

Result<Plan> plan_from_chunk_lists(const ChunkList& new_list, int64_t mtime,
                                   const ChunkList& old_list, const std::filesystem::path& basis) {
    struct stat st{};
    // Done before matching, so an old file that cannot be examined fails early.
    if (::stat(basis.c_str(), &st) != 0) return fail_os(errno);
    return plan_over_basis(new_list, mtime, match_chunks(new_list.entries, old_list.entries), basis,
                           st);
}

}  // namespace vantoro::engine::delta
