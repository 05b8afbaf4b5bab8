#include <gtest/gtest.h>

#include "vantoro/engine/data/plan.hpp"

using namespace vantoro::engine;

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
    EXPECT_EQ(remove_range({{0, 10}, {30, 40}}, 10, 30), (RangeList{{0, 10}, {30, 40}}));
    EXPECT_EQ(remove_range({{0, 10}, {20, 40}}, 5, 25), (RangeList{{0, 5}, {25, 40}}));
}

TEST(PlanRanges, PathContextOnAFailedSideWrite) {
    auto r = error_with_path_context(vantoro::fail("disk full"), "/in/.a.vantoro-part");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "cannot write beside /in/.a.vantoro-part: disk full");
    EXPECT_TRUE(error_with_path_context({}, "/x"));
    EXPECT_EQ(seed_path("/in/.a.vantoro-part"), "/in/.a.vantoro-part.seed");
}
