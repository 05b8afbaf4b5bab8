#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vantoro/engine/net/path_record.hpp"
#include "vantoro/engine/session/path_choice.hpp"

namespace vantoro::engine {
namespace {

constexpr int64_t kNow = 1'700'000'000;

TEST(PathFreshness, SevenDayBoundary) {
    struct Case {
        double rate;
        uint64_t updated;
        int64_t now;
        bool fresh;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {1e6, kNow, kNow, true},
        {1e6, kNow - 604'800, kNow, true},   // exactly 7 days old
        {1e6, kNow - 604'801, kNow, false},  // one second more
        {1e6, kNow + 3600, kNow, true},      // saved "in the future"
        {1e6, 0, -5, true},                  // clock before 1970
        {1e6, 0, kNow, false},
        {0, kNow, kNow, false},
        {-1, kNow, kNow, false},
        {nan, kNow, kNow, false},
        {0, 0, -5, false},
    };
    for (const auto& c : cases) {
        PathRecord r;
        r.rate = c.rate;
        r.updated = c.updated;
        EXPECT_EQ(path_record_is_fresh(r, c.now), c.fresh)
            << "rate " << c.rate << " updated " << c.updated << " now " << c.now;
    }
}

TEST(PathChoice, LanesFromTheRememberedRate) {
    struct Case {
        PathLookup lookup;
        uint64_t lanes;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {{true, 1'500'000'000.0}, 4},  // n = 4
        {{true, 1'500'000'001.0}, 8},  // n = 5
        {{true, 375'000'000.0}, 4},    // 3 Gbit/s: n = 1
        {{true, 375'000'001.0}, 4},    // n = 2
        {{true, 1'125'000'001.0}, 4},  // n = 4 (p = 4)
        {{true, 3'000'000'000.0}, 8},  // n = 8
        {{true, 1e15}, 8},             // capped
        {{true, 1.0}, 4},
        {{false, 1e12}, 4},  // an old record counts for nothing
        {{false, 0}, 4},
        {{true, inf}, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lanes_for_remembered_path(c.lookup), c.lanes)
            << "fresh " << c.lookup.fresh << " rate " << c.lookup.rate;
    }
}

TEST(PathChoice, RatesAndLanesOfTheCopy) {
    XferOptions base;
    base.max_rate = 100'000'000;
    base.start_rate = 2'500'000;
    base.lanes = 0;

    // Fresh and fast: expect and start are capped at the maximum rate.
    XferOptions a = apply_path_lookup(base, {true, 200'000'000});
    EXPECT_EQ(a.lanes, 4u);
    ASSERT_TRUE(a.expect_rate.has_value());
    EXPECT_DOUBLE_EQ(*a.expect_rate, 100'000'000);
    EXPECT_DOUBLE_EQ(a.start_rate, 100'000'000);
    // The given options stay as they were.
    EXPECT_EQ(base.lanes, 0u);
    EXPECT_FALSE(base.expect_rate.has_value());

    // Fresh and slow: a configured start rate that is already higher stays.
    XferOptions b = apply_path_lookup(base, {true, 2'000'000});
    EXPECT_DOUBLE_EQ(*b.expect_rate, 2'000'000);
    EXPECT_DOUBLE_EQ(b.start_rate, 2'500'000);

    // 0.75 of the remembered rate raises a lower start rate.
    XferOptions c = apply_path_lookup(base, {true, 40'000'000});
    EXPECT_DOUBLE_EQ(c.start_rate, 30'000'000);

    // Lanes chosen by the caller stay; the rates still follow the record.
    XferOptions three = base;
    three.lanes = 3;
    XferOptions d = apply_path_lookup(three, {true, 40'000'000});
    EXPECT_EQ(d.lanes, 3u);
    EXPECT_DOUBLE_EQ(*d.expect_rate, 40'000'000);

    // An old record or none: only automatic lanes change.
    for (const PathLookup& lookup : {PathLookup{false, 40'000'000}, PathLookup{}}) {
        XferOptions e = apply_path_lookup(base, lookup);
        EXPECT_EQ(e.lanes, 4u);
        EXPECT_FALSE(e.expect_rate.has_value());
        EXPECT_DOUBLE_EQ(e.start_rate, 2'500'000);
    }
}

}  // namespace
}  // namespace vantoro::engine
