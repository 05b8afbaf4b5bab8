/*
 * Checks that parse_rate turns a rate typed in bits per second into bytes per second, and that bad
 * texts give the right message. Both tests run a table of texts through the function; the refusals
 * also check whether a cause is linked beneath the message.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ticket/rate.hpp"

namespace vantoro::engine {
namespace {

TEST(ParseRate, ValidTexts) {
    struct Case {
        const char* text;
        double bytes_per_second;
    };
    // Units are decimal and the result is bits divided by eight: 2.5g is 2,500,000,000 bits, so
    // 312,500,000 bytes. A bare number is plain bits, so 800 gives 100.
    const Case cases[] = {
        {"25g", 3'125'000'000.0},
        {"20m", 2'500'000.0},
        {"500m", 62'500'000.0},
        {"500M", 62'500'000.0},
        {"500mbps", 62'500'000.0},
        {"500mbit", 62'500'000.0},
        {"500mb/s", 62'500'000.0},
        {"500MBPS", 62'500'000.0},
        {"2.5g", 312'500'000.0},
        {"800", 100.0},
        {" 1 K ", 125.0},
        {"1t", 125'000'000'000.0},
        {"5mbpsbps", 625'000.0},  // the suffix comes off again and again
        {"1e3k", 125'000.0},
        {"+8", 1.0},
        {".5k", 62.5},
        {"0", 0.0},
        {"-0", 0.0},
        {"\xc2\xa0"
         "8k\n",
         1000.0},
    };
    for (const auto& c : cases) {
        auto r = parse_rate(c.text);
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
        EXPECT_DOUBLE_EQ(*r, c.bytes_per_second) << c.text;
        // EXPECT_DOUBLE_EQ takes -0.0 and 0.0 as equal, so the sign bit is checked apart: -0 must
        // come back as plain zero.
        EXPECT_FALSE(std::signbit(*r)) << c.text;
    }
}

TEST(ParseRate, Refusals) {
    struct Case {
        const char* text;
        const char* outer;
    };
    // Text that does not read as a number gets the hint; one that reads as negative, infinite or
    // nan gets the short message. 1e400 lands there because it is too large for a double.
    const Case cases[] = {
        {"fast", "bad rate 'fast' (use a number with k, m or g, for example 500m)"},
        {"m", "bad rate 'm' (use a number with k, m or g, for example 500m)"},
        {"500 mbit/s", "bad rate '500 mbit/s' (use a number with k, m or g, for example 500m)"},
        {"", "bad rate '' (use a number with k, m or g, for example 500m)"},
        {"--5", "bad rate '--5' (use a number with k, m or g, for example 500m)"},
        {"+-5", "bad rate '+-5' (use a number with k, m or g, for example 500m)"},
        {"0x10", "bad rate '0x10' (use a number with k, m or g, for example 500m)"},
        {"nan(1)", "bad rate 'nan(1)' (use a number with k, m or g, for example 500m)"},
        {"-5m", "bad rate '-5m'"},
        {"inf", "bad rate 'inf'"},
        {"Infinity", "bad rate 'Infinity'"},
        {"nan", "bad rate 'nan'"},
        {"1e400", "bad rate '1e400'"},
    };
    for (const auto& c : cases) {
        auto r = parse_rate(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message(), c.outer) << c.text;
    }
    // The first message carries the number reader's cause; the second has none.
    EXPECT_EQ(parse_rate("fast").error().links().size(), 2u);
    EXPECT_EQ(parse_rate("-5m").error().links().size(), 1u);
}

}  // namespace
}  // namespace vantoro::engine
