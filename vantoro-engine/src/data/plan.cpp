/*
 * Turns a plan of byte runs reusable from an old file into JSON and back, and decides whether a
 * stored plan still holds. Loading goes from the side file through the parser to a match on
 * version, size and mtime, then to a check against the old file on disk. A failure at any of these
 * steps yields no plan and has the side file removed. In a run, `at` is the place in the new file
 * and `from` the place in the old one.
 */
#include "vantoro/engine/data/plan.hpp"

#include <unistd.h>

#include <algorithm>

#include "vantoro/engine/data/part_file.hpp"
#include "vantoro/engine/data/stamp.hpp"
#include "vantoro/util/json.hpp"
#include "vantoro/util/utf8.hpp"

namespace vantoro::engine {

namespace fs = std::filesystem;

fs::path seed_path(const fs::path& part_path) {
    fs::path p = part_path;
    p += ".seed";
    return p;
}

Result<std::string> plan_to_json(const Plan& plan) {
    const std::string& basis = plan.basis.native();
    // JSON text has to be UTF-8, while a native path may hold other bytes. Replacing them would
    // make the plan name a different file when read back, so such a path is refused.
    if (!valid_utf8(basis)) return fail("path contains invalid UTF-8 characters");
    json::Writer w;
    w.begin_object()
        .field("v", plan.v)
        .field("size", plan.size)
        .field("mtime", plan.mtime)
        .field("basis", basis)
        .field("basis_size", plan.basis_size)
        .field("basis_changed", plan.basis_changed)
        .key("runs")
        .begin_array();
    for (const Reuse& r : plan.runs)
        w.begin_object().field("at", r.at).field("from", r.from).field("len", r.len).end_object();
    w.end_array().end_object();
    return w.take();
}

void remove_seed_file(const fs::path& part_path) {
    ::unlink(seed_path(part_path).c_str());
}

// Cuts the held bytes out of each run, moving `from` by the same distance as `at`. A run at 0 from
// 100 of length 50, with 10 to 20 held, leaves 10 bytes at 0 from 100 and 30 bytes at 20 from 120.
// `held` must be sorted and disjoint, since the binary search and the walk after it depend on
// that.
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
            // A held range may begin before the run, so only its end counts; once that reaches the
            // run's end, nothing more is added.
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

namespace vantoro::json {
template <>
struct Decode<engine::Reuse> {
    static Result<engine::Reuse> read(const Value& v) {
        engine::Reuse r;
        Record rec("struct Reuse");
        rec.required("at", r.at).required("from", r.from).required("len", r.len);
        VT_TRY(rec.read(v));
        return r;
    }
};
}  // namespace vantoro::json

namespace vantoro::engine {

Result<std::optional<int64_t>> json_opt_int(const json::Value& v) {
    return json::Decode<std::optional<int64_t>>::read(v);
}

Result<RangeList> json_read_ranges(const json::Value& v) {
    using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
    // Each pair is a start and an end, not a start and a length. Order and overlap are not checked
    // here.
    auto pairs = VT_TRY(json::Decode<Pairs>::read(v));
    RangeList out;
    out.reserve(pairs.size());
    for (auto [s, e] : pairs) out.push_back({s, e});
    return out;
}

namespace {

Result<Plan> parse_plan(std::string_view text) {
    return json::read_document(text, [](const json::Value& v) -> Result<Plan> {
        Plan p;
        std::string basis;
        json::Record rec("struct Plan");
        rec.required("v", p.v)
            .required("size", p.size)
            .required("mtime", p.mtime)
            .required("basis", basis)
            .required("basis_size", p.basis_size)
            .required("basis_changed", p.basis_changed)
            .required("runs", p.runs);
        VT_TRY(rec.read(v));
        p.basis = basis;
        return p;
    });
}

}  // namespace

std::optional<Plan> read_seed_plan(const fs::path& part_path, uint64_t size, int64_t mtime) {
    auto bytes = read_side_file(seed_path(part_path));
    if (!bytes) return std::nullopt;
    auto plan =
        parse_plan(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!plan || plan->v != 1 || plan->size != size || plan->mtime != mtime) return std::nullopt;
    return std::move(*plan);
}

namespace {

// The stored plan still describes the old file on disk, and its runs fit.
std::optional<LoadedPlan> check_plan(const Plan& plan) {
    // The checks below look at the open file, and that same handle is passed on, so a file put at
    // the path later cannot replace the one that was checked.
    auto file = platform::open_for_reading(plan.basis);
    if (!file) return std::nullopt;
    auto st = file->stat();
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    const auto old_size = static_cast<uint64_t>(st->st_size);
    if (old_size != plan.basis_size) return std::nullopt;
    // An edit can leave the size as it was, so the modification time has to match as well.
    auto changed = modified_ns(st->st_mtim);
    if (!changed || *changed != plan.basis_changed) return std::nullopt;
    uint64_t prev_end = 0;
    for (const Reuse& r : plan.runs) {
        // Runs must be non-empty, ascending and disjoint; one may start exactly where the previous
        // one ended.
        if (r.len == 0 || r.at < prev_end) return std::nullopt;
        // The first test catches a sum that wraps around 64 bits, which would otherwise look small
        // enough to fit.
        if (r.at + r.len < r.at || r.at + r.len > plan.size) return std::nullopt;
        if (r.from + r.len < r.from || r.from + r.len > old_size) return std::nullopt;
        prev_end = r.at + r.len;
    }
    return LoadedPlan{std::make_shared<platform::File>(std::move(*file)), plan.runs};
}

}  // namespace

std::optional<LoadedPlan> load_seed_plan(const fs::path& part_path, uint64_t size, int64_t mtime) {
    std::optional<LoadedPlan> loaded;
    if (auto plan = read_seed_plan(part_path, size, mtime)) loaded = check_plan(*plan);
    if (!loaded) remove_seed_file(part_path);
    return loaded;
}

}  // namespace vantoro::engine
