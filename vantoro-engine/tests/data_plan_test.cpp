/*
 * Tests the plan that lists which byte runs of a new file can be copied from an old one, and the
 * range arithmetic around it. A plan is written as JSON to a seed file beside the part file and
 * read back later. Reading checks the form and that size and mtime match the transfer; loading
 * also checks the old file and the runs, and deletes a seed it refuses. The seed tests share a
 * fixture whose plan is valid until a case changes it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "support/scratch.hpp"
#include "vantoro/engine/data/part_file.hpp"
#include "vantoro/engine/data/plan.hpp"
#include "vantoro/engine/data/stamp.hpp"

using namespace vantoro::engine;

// The basis holds a quote, a backslash and a newline, each of which must come out escaped. Members
// keep a fixed order, and an empty run list is still written as [] and not left out.
TEST(PlanJson, WritesCompactMembersInOrder) {
    Plan p;
    p.size = 10;
    p.mtime = -5;
    p.basis = "/old/a \"q\"\\\n.bin";
    p.basis_size = 7;
    p.basis_changed = 1700000000123456789ull;
    p.runs = {{0, 8388608, 4096}, {4096, 0, 1}};
    EXPECT_EQ(plan_to_json(p).value(),
              R"({"v":1,"size":10,"mtime":-5,"basis":"/old/a \"q\"\\\n.bin","basis_size":7,)"
              R"("basis_changed":1700000000123456789,"runs":[{"at":0,"from":8388608,"len":4096},)"
              R"({"at":4096,"from":0,"len":1}]})");
    p.runs.clear();
    p.basis = "x";
    EXPECT_NE(plan_to_json(p).value().find(R"("runs":[]})"), std::string::npos);
}

// JSON text must be valid Unicode, so a path that is not is refused instead of being altered into
// the name of some other file. The cases are a byte that UTF-8 never uses, an encoded surrogate,
// an overlong form and a sequence cut short.
TEST(PlanJson, RefusesABasisThatIsNotText) {
    for (const char* bad : {"/old/\xff", "/old/\xed\xa0\x80", "/old/\xc0\xaf", "/old/\xe2\x82"}) {
        Plan p;
        p.basis = bad;
        auto r = plan_to_json(p);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().to_string(), "path contains invalid UTF-8 characters");
    }
    Plan ok;
    ok.basis = "/old/caf\xc3\xa9 \xf0\x9f\x98\x80";
    EXPECT_TRUE(plan_to_json(ok));
}

// A run is {at, from, len}: the place in the new file, the place in the old one, and the length.
// Held ranges are half-open, and cutting the front off a piece must move both offsets equally.
// Taking [200,300) out of {0,100,1000} leaves {0,100,200} and a rest that starts at 300 and reads
// from 100 + 300 = 400; [900,2000) then trims that rest to 600 bytes.
TEST(PlanRanges, SubtractKeepsOldOffsetsInStep) {
    std::vector<Reuse> run{{0, 100, 1000}};
    EXPECT_EQ(subtract_ranges_from_runs(run, {{200, 300}, {900, 2000}}),
              (std::vector<Reuse>{{0, 100, 200}, {300, 400, 600}}));
    EXPECT_TRUE(subtract_ranges_from_runs(run, {{0, 1000}}).empty());
    EXPECT_EQ(subtract_ranges_from_runs(run, {}), run);
    // Held ranges wholly before, across the start of, and after a later run.
    EXPECT_EQ(
        subtract_ranges_from_runs({{0, 0, 10}, {50, 500, 50}}, {{5, 60}, {70, 80}, {200, 300}}),
        (std::vector<Reuse>{{0, 0, 5}, {60, 510, 10}, {80, 530, 20}}));
}

TEST(PlanRanges, RemoveRange) {
    EXPECT_EQ(remove_range({{0, 100}}, 10, 20), (RangeList{{0, 10}, {20, 100}}));
    EXPECT_TRUE(remove_range({{0, 100}}, 0, 100).empty());
    // Ranges that merely touch the removed one stay as they are, since the end is exclusive:
    // [0,10) does not contain 10.
    EXPECT_EQ(remove_range({{0, 10}, {30, 40}}, 10, 30), (RangeList{{0, 10}, {30, 40}}));
    EXPECT_EQ(remove_range({{0, 10}, {20, 40}}, 5, 25), (RangeList{{0, 5}, {25, 40}}));
}

TEST(PlanRanges, AddRangeMergesWhatTouchesOrOverlaps) {
    EXPECT_EQ(add_range({}, 5, 10), (RangeList{{5, 10}}));
    // The new range touches both neighbours without overlapping either, and all three still join
    // into one. A list therefore never keeps two entries that meet.
    EXPECT_EQ(add_range({{0, 5}, {20, 30}}, 5, 20), (RangeList{{0, 30}}));
    EXPECT_EQ(add_range({{0, 5}, {20, 30}}, 8, 10), (RangeList{{0, 5}, {8, 10}, {20, 30}}));
    EXPECT_EQ(add_range({{10, 20}, {30, 40}}, 0, 50), (RangeList{{0, 50}}));
    EXPECT_EQ(add_range({{10, 20}, {30, 40}}, 15, 35), (RangeList{{10, 40}}));
    EXPECT_EQ(add_range({{10, 20}}, 40, 50), (RangeList{{10, 20}, {40, 50}}));
    EXPECT_EQ(add_range({{10, 20}}, 0, 5), (RangeList{{0, 5}, {10, 20}}));
}

TEST(PlanRanges, PathContextOnAFailedSideWrite) {
    auto r = error_with_path_context(vantoro::fail("disk full"), "/in/.a.vantoro-part");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "cannot write beside /in/.a.vantoro-part: disk full");
    // A success passes through unchanged; the path is added to failures alone.
    EXPECT_TRUE(error_with_path_context({}, "/x"));
    EXPECT_EQ(seed_path("/in/.a.vantoro-part"), "/in/.a.vantoro-part.seed");
}

namespace {

namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;

// A part path with an old file beside it and a plan that describes it.
struct SeedFixture {
    // Must stay the first member: part and old are built from it, and members are initialised in
    // the order they are declared.
    ts::ScratchDir dir;
    fs::path part = dir / ".new.vantoro-part";
    fs::path old = dir / "old.bin";
    Plan plan;
    SeedFixture() {
        ts::write_file(old, ts::random_bytes(10000, 3));
        plan.size = 20000;
        plan.mtime = 1700000000;
        plan.basis = old;
        plan.basis_size = 10000;
        // Taken after the old file is written, so that the plan records its final time. Any later
        // write or touch makes the stamp differ.
        plan.basis_changed = file_stamp(old)->modifiedNs;
        // The last run ends exactly at both limits: 19000 + 1000 is the new size and 9000 + 1000
        // the old one.
        plan.runs = {{0, 100, 1000}, {1000, 0, 500}, {19000, 9000, 1000}};
    }
    void store(const std::string& text) {
        ASSERT_TRUE(write_file_atomically(
            seed_path(part),
            std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    }
    // Writes the plan as it stands, without checking its runs, which lets a test store a plan that
    // loading must refuse.
    void store() { store(plan_to_json(plan).value()); }
};

}  // namespace

TEST(SeedPlan, RoundTripAndForms) {
    SeedFixture f;
    f.store();
    EXPECT_EQ(read_seed_plan(f.part, 20000, 1700000000), f.plan);
    // The plan counts only for the very same transfer: a size or mtime that is off by one gives no
    // plan.
    EXPECT_FALSE(read_seed_plan(f.part, 20001, 1700000000));
    EXPECT_FALSE(read_seed_plan(f.part, 20000, 1700000001));
    const std::string basis = plan_to_json(f.plan)->substr(0, 0) + "\"" + f.old.string() + "\"";
    // The same plan as a bare array, with values placed by position in the order of the object's
    // members.
    const std::string arr = "[1,20000,1700000000," + basis + ",10000," +
                            std::to_string(f.plan.basis_changed) +
                            ",[[0,100,1000],[1000,0,500],[19000,9000,1000]]]";
    f.store(arr);
    EXPECT_EQ(read_seed_plan(f.part, 20000, 1700000000), f.plan);
    // With basis_changed left out, the run list lands in its place and the array is one value
    // short, so it is refused.
    f.store("[1,20000,1700000000," + basis + ",10000,[]]");
    EXPECT_FALSE(read_seed_plan(f.part, 20000, 1700000000));
    std::string json = plan_to_json(f.plan).value();
    // An unknown member is skipped, even one with nested values, while the repeated "runs" further
    // down makes the whole plan invalid.
    f.store(json.substr(0, json.size() - 1) + ",\"x\":[1,{\"y\":2}]}");
    EXPECT_EQ(read_seed_plan(f.part, 20000, 1700000000), f.plan);
    f.store(json.substr(0, json.size() - 1) + ",\"runs\":[]}");
    EXPECT_FALSE(read_seed_plan(f.part, 20000, 1700000000));
    std::string no_changed = json;
    no_changed.replace(no_changed.find("\"basis_changed\""), 0, "\"z");
    f.store(no_changed);
    EXPECT_FALSE(read_seed_plan(f.part, 20000, 1700000000));
    // Runs may be arrays inside an object. Reading does not look at the old file or at the bounds,
    // so this run is returned although it reaches far past both sizes of 1.
    f.store(
        R"({"v":1,"size":1,"mtime":0,"basis":"x","basis_size":1,"basis_changed":0,"runs":[[0,8388608,4096]]})");
    EXPECT_EQ(read_seed_plan(f.part, 1, 0)->runs, (std::vector<Reuse>{{0, 8388608, 4096}}));
}

TEST(SeedPlan, LoadChecksTheOldFileAndRunsAndDeletesWhatItRefuses) {
    struct Case {
        const char* what;
        std::function<void(SeedFixture&)> change;
        bool accepted;
    };
    // The bounds are tested on both sides: a run from 19000 may be 1000 long but not 1001, and one
    // from old offset 9001 would end at 10001 in a file of 10000. Runs may touch but not overlap,
    // and two of them may copy the same old bytes.
    const std::vector<Case> cases = {
        {"as made", [](SeedFixture&) {}, true},
        {"touching runs", [](SeedFixture& f) { f.plan.runs = {{0, 0, 10}, {10, 0, 10}}; }, true},
        {"run to the end", [](SeedFixture& f) { f.plan.runs = {{19000, 0, 1000}}; }, true},
        {"run past the end", [](SeedFixture& f) { f.plan.runs = {{19000, 0, 1001}}; }, false},
        {"overlap by one", [](SeedFixture& f) { f.plan.runs = {{0, 0, 10}, {9, 0, 10}}; }, false},
        {"empty run", [](SeedFixture& f) { f.plan.runs = {{0, 0, 0}}; }, false},
        {"past the old file", [](SeedFixture& f) { f.plan.runs = {{0, 9001, 1000}}; }, false},
        {"version 2", [](SeedFixture& f) { f.plan.v = 2; }, false},
        {"old file size", [](SeedFixture& f) { f.plan.basis_size = 9999; }, false},
        {"old file touched",
         [](SeedFixture& f) {
             // Changes the modification time and leaves the access time and size alone, so the
             // stamp is all that can give the change away.
             struct timespec t[2] = {{0, UTIME_OMIT}, {1600000000, 1}};
             ::utimensat(AT_FDCWD, f.old.c_str(), t, 0);
         },
         false},
        {"old file gone", [](SeedFixture& f) { fs::remove(f.old); }, false},
        {"old file a folder",
         [](SeedFixture& f) {
             fs::remove(f.old);
             fs::create_directory(f.old);
         },
         false},
    };
    for (const Case& c : cases) {
        SeedFixture f;
        // Runs before the plan is stored, so edits to the plan reach the seed file, while edits to
        // the old file leave the stored plan describing what was there before.
        c.change(f);
        f.store();
        auto loaded = load_seed_plan(f.part, 20000, 1700000000);
        EXPECT_EQ(loaded.has_value(), c.accepted) << c.what;
        EXPECT_EQ(fs::exists(seed_path(f.part)), c.accepted) << c.what;
        if (loaded) {
            EXPECT_EQ(loaded->runs, f.plan.runs);
        }
    }
    // A linked seed file is not read, and is deleted.
    SeedFixture f;
    const fs::path elsewhere = f.dir / "elsewhere.seed";
    ts::write_file(elsewhere, {});
    ASSERT_EQ(::symlink(elsewhere.c_str(), seed_path(f.part).c_str()), 0);
    EXPECT_FALSE(load_seed_plan(f.part, 20000, 1700000000));
    // symlink_status looks at the link itself. A plain exists would follow it to the target and
    // could not tell whether the link was removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(seed_path(f.part))));
    EXPECT_TRUE(fs::exists(elsewhere));
}
