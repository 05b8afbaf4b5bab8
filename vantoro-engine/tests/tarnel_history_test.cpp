// The delay-slope fit and the rate history, checked against plain walks over
// the same samples.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "cc/delay_samples.hpp"
#include "cc/rate_history.hpp"
#include "vantoro/util/time_units.hpp"

using namespace vantoro::engine;
using vantoro::kMs;

namespace {

// One pushed sample: `at` in nanoseconds, both delays in microseconds. `owd` is what
// `DelayColumn::Raw` selects and `recent_min` what `Filtered` selects.
struct Point {
    uint64_t at;
    int64_t owd, recent_min;
};

// The fit as a textbook would write it: walk from the newest sample, points in
// seconds, ordinary least squares in doubles.
std::optional<SlopeFit> reference_fit(const std::vector<Point>& samples, uint64_t a, uint64_t b,
                                      DelayColumn column) {
    // Needs a <= b, since the window length is taken as unsigned b - a. The walk ends at the first
    // sample older than `a` but only skips those newer than `b`, so push order matters as well as
    // the times.
    std::vector<std::pair<double, double>> pts;
    uint64_t newest = 0, oldest = UINT64_MAX;
    for (size_t i = samples.size(); i-- > 0;) {
        const Point& p = samples[i];
        if (p.at < a) break;
        if (p.at > b) continue;
        newest = std::max(newest, p.at);
        oldest = std::min(oldest, p.at);
        const double y = static_cast<double>(column == DelayColumn::Raw ? p.owd : p.recent_min);
        // Times are taken relative to `a`, which keeps x small and the squared sums precise. With
        // both axes in seconds the slope is seconds of delay per second: 300 us per ms comes out
        // as 0.3.
        pts.emplace_back(static_cast<double>(p.at - a) / 1e9, y / 1e6);
    }
    if (pts.size() < 6) return std::nullopt;
    // The points must span at least four fifths of the window, in integer nanoseconds: a 10 ms
    // window needs 8 ms between its oldest and newest point.
    if (newest - oldest < (b - a) * 4 / 5) return std::nullopt;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const double n = static_cast<double>(pts.size());
    for (auto [x, y] : pts) {
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    // When all points share one instant and a == b, the span check passes as 0 < 0 is false, so
    // this is what prevents the division by zero.
    if (std::fabs(d) < 1e-18) return std::nullopt;
    const double slope = (n * sxy - sx * sy) / d;
    const double intercept = (sy - sx * slope) / n;
    double ssr = 0;
    for (auto [x, y] : pts) ssr += (y - intercept - slope * x) * (y - intercept - slope * x);
    const double s2 = ssr / std::fmax(n - 2, 1);
    // The residual variance has a floor of about 4e-10 s^2, a deviation of 20 us, so even a
    // perfect line gets a nonzero error. 51 samples at 1 ms spacing on an exact line give roughly
    // 2e-5 / 0.105 = 1.9e-4.
    return SlopeFit{slope, std::sqrt(std::fmax(s2, 4.0000000000000007e-10) * n / d)};
}

// Both fits must agree on whether there is a fit at all, and then on its numbers: the slope within
// 1e-9, relative once it exceeds 1, and the error within one part in ten million.
void expect_same_fit(const std::optional<SlopeFit>& got, const std::optional<SlopeFit>& want,
                     const char* what) {
    // A failed ASSERT returns from this helper only, so the calling test goes on. It also guards
    // the dereferences of `got` below.
    ASSERT_EQ(got.has_value(), want.has_value()) << what;
    if (!want) return;
    EXPECT_NEAR(got->slope, want->slope, 1e-9 * std::fmax(1.0, std::fabs(want->slope))) << what;
    EXPECT_NEAR(got->error, want->error, 1e-7 * want->error) << what;
}

}  // namespace

TEST(TarnelFit, StraightLineHasTheFloorError) {
    // The delay grows by 300 us per ms, one sample per ms over 50 ms.
    DelaySamples d;
    std::vector<Point> pts;
    for (int i = 0; i <= 50; ++i) {
        const Point p{1'000 * kMs + i * kMs, 20'000 + 300 * i, 19'000 + 150 * i};
        d.push(p.at, p.owd, p.recent_min);
        pts.push_back(p);
    }
    const auto raw = d.fit(1'000 * kMs, 1'050 * kMs, DelayColumn::Raw);
    ASSERT_TRUE(raw.has_value());
    EXPECT_NEAR(raw->slope, 0.3, 1e-12);
    expect_same_fit(raw, reference_fit(pts, 1'000 * kMs, 1'050 * kMs, DelayColumn::Raw), "raw");
    const auto filtered = d.fit(1'000 * kMs, 1'050 * kMs, DelayColumn::Filtered);
    ASSERT_TRUE(filtered.has_value());
    EXPECT_NEAR(filtered->slope, 0.15, 1e-12);
    // A falling delay, inside a part of the buffer.
    const auto part = d.fit(1'010 * kMs, 1'020 * kMs, DelayColumn::Raw);
    ASSERT_TRUE(part.has_value());
    EXPECT_NEAR(part->slope, 0.3, 1e-12);
}

// The fixed seed makes each run see the same series: a rise of 0.04 us per us with up to 1 ms of
// noise either way in the raw column, and the bare trend in the filtered one.
TEST(TarnelFit, NoisySeriesMatchesThePlainFit) {
    std::mt19937_64 rng(7);
    DelaySamples d;
    std::vector<Point> pts;
    uint64_t t = 5'000 * kMs;
    for (int i = 0; i < 6'000; ++i) {  // more than the buffer keeps
        // Steps run from 0.2 ms to just under 0.8 ms, so the samples are unevenly spaced and the
        // series lasts at most 4.8 s. The trend then adds at most 192,000 us, and the 3,000,000 us
        // offset keeps every delay negative.
        t += 200'000 + rng() % 600'000;
        const double trend = 0.04 * static_cast<double>(t - 5'000 * kMs) / 1e3;
        const int64_t noise = static_cast<int64_t>(rng() % 2'001) - 1'000;
        const Point p{t, static_cast<int64_t>(trend) + noise - 3'000'000,
                      static_cast<int64_t>(trend) - 3'000'000};
        d.push(p.at, p.owd, p.recent_min);
        pts.push_back(p);
    }
    EXPECT_EQ(d.size(), DelaySamples::kCapacity);
    // The reference may only see what the buffer still holds, otherwise a long window could
    // include samples already dropped. Taking this tail needs at least kCapacity pushes, which the
    // loop above provides.
    std::vector<Point> kept(pts.end() - DelaySamples::kCapacity, pts.end());
    for (uint64_t window : {40 * kMs, 80 * kMs, 400 * kMs, 2'000 * kMs}) {
        for (DelayColumn c : {DelayColumn::Raw, DelayColumn::Filtered}) {
            // Ending the window 7 ms before the newest sample makes the fit skip samples at the
            // new end as well as stop at the old one.
            const uint64_t b = t - 7 * kMs, a = b - window;
            const auto got = d.fit(a, b, c);
            expect_same_fit(got, reference_fit(kept, a, b, c), "window");
            // Only the long windows are held to the true slope. Over 40 ms the noise alone gives a
            // slope error near 0.006, too close to the 0.01 tolerance, while over 400 ms it is
            // about 0.0002.
            if (window >= 400 * kMs) {
                ASSERT_TRUE(got.has_value());
                EXPECT_NEAR(got->slope, 0.04, 0.01);
            }
        }
    }
}

TEST(TarnelFit, TooFewOrTooNarrowSamplesGiveNoFit) {
    struct Case {
        int count;       // samples, one per ms from the window start
        uint64_t start;  // offset of the first sample in the window
        bool fit;
    } cases[] = {
        {5, 0, false},       {6, 0, false},  // 6 samples over 5 ms of a 10 ms window
        {9, 0, true},                        // 8 ms: four fifths of the window
        {8, 1 * kMs, false},                 // 7 ms
        {9, 1 * kMs, true},  {11, 0, true},
    };
    for (const Case& c : cases) {
        DelaySamples d;
        for (int i = 0; i < c.count; ++i) {
            // The delays are merely scattered values from 0 to 10; only the count and the span of
            // the times decide these cases.
            d.push(100 * kMs + c.start + i * kMs, (i * 37) % 11, 0);
        }
        EXPECT_EQ(d.fit(100 * kMs, 110 * kMs, DelayColumn::Raw).has_value(), c.fit)
            << c.count << " from " << c.start;
    }
    DelaySamples flat;  // every sample at one instant: a degenerate line
    for (int i = 0; i < 10; ++i) flat.push(100 * kMs, i, i);
    EXPECT_FALSE(flat.fit(100 * kMs, 100 * kMs, DelayColumn::Raw).has_value());
}

TEST(TarnelFit, SamplesOutOfOrderAreWalkedFromTheNewest) {
    // Send times normally grow; when one goes backwards the walk from the
    // newest stops at the first sample older than the window start.
    std::vector<Point> pts;
    for (int i = 0; i < 40; ++i) pts.push_back({200 * kMs + i * kMs, 100 * i, 50 * i});
    // This sample breaks the time order: a walk back from 270 ms meets it right after 241 ms,
    // before any of the samples from 200 to 239 ms.
    pts.push_back({150 * kMs, 9'999, 9'999});
    for (int i = 0; i < 30; ++i) pts.push_back({241 * kMs + i * kMs, 4'000 - 100 * i, 0});
    DelaySamples d;
    for (const Point& p : pts) d.push(p.at, p.owd, p.recent_min);
    struct Case {
        uint64_t a, b;
        bool fit;
    } cases[] = {
        {241 * kMs, 270 * kMs, true},
        {200 * kMs, 270 * kMs, false},  // stops at 150 ms: 29 ms of a 70 ms window
        {140 * kMs, 280 * kMs, true},   // every sample, 150 ms to 270 ms
        {140 * kMs, 300 * kMs, false},
        {245 * kMs, 260 * kMs, true},
    };
    // For the windows starting at 140 ms the walk passes the 150 ms sample and reaches all the
    // others, a span of 120 ms. That meets the 112 ms needed for a 140 ms window but not the 128
    // ms for a 160 ms one.
    for (const Case& c : cases) {
        const auto got = d.fit(c.a, c.b, DelayColumn::Raw);
        EXPECT_EQ(got.has_value(), c.fit) << c.a << " " << c.b;
        expect_same_fit(got, reference_fit(pts, c.a, c.b, DelayColumn::Raw), "out of order");
    }
    EXPECT_NEAR(d.fit(241 * kMs, 270 * kMs, DelayColumn::Raw)->slope, -0.1, 1e-12);
    // Once the disorder has left the buffer the fast path answers again.
    while (d.size() > 20) d.pop_front();
    std::vector<Point> tail(pts.end() - 20, pts.end());
    expect_same_fit(d.fit(250 * kMs, 270 * kMs, DelayColumn::Raw),
                    reference_fit(tail, 250 * kMs, 270 * kMs, DelayColumn::Raw), "tail");
}

TEST(TarnelRateHistory, QueriesMatchAWalk) {
    std::mt19937_64 rng(11);
    RateHistory h;
    std::vector<RateHistory::Entry> all;
    uint64_t t = 1'000 * kMs;
    for (int i = 0; i < 5'000; ++i) {
        // About a third of the pushes repeat the previous time, so several entries can share one
        // instant, and the last one pushed must win.
        t += rng() % 3 == 0 ? 0 : 50'000 + rng() % 2'000'000;
        const double rate = 1e5 * static_cast<double>(1 + rng() % 1'000);
        h.push(t, rate);
        all.push_back({t, rate});
        // Checking is done on every 97th push, the first included, and on the last ten, which
        // covers a history of one entry as well as a long one.
        if (i % 97 != 0 && i < 4'990) continue;
        const size_t first =
            all.size() > RateHistory::kCapacity ? all.size() - RateHistory::kCapacity : 0;
        const std::vector<RateHistory::Entry> kept(all.begin() + first, all.end());
        ASSERT_EQ(h.size(), kept.size());
        for (int q = 0; q < 20; ++q) {
            const uint64_t span = kept.back().at - kept.front().at + 20 * kMs;
            // Query starts range from 10 ms before the oldest kept entry to just under 10 ms after
            // the newest, so both ends of the history get probed.
            const uint64_t x = kept.front().at - 10 * kMs + rng() % span;
            const uint64_t y = x + rng() % (span / 4 + 1);
            // In effect at x: the newest entry at or before x, else the oldest.
            double effect = kept.front().rate;
            for (const auto& e : kept) {
                if (e.at <= x) effect = e.rate;
            }
            // All pushed rates are positive, so a fallback of -1 returned by mistake from a
            // non-empty history would show up as a mismatch.
            EXPECT_EQ(h.rate_in_effect(x, -1), effect);
            // The maximum starts from the rate in effect at x, which may have been set before x
            // and still counts inside the window.
            double m = effect;
            for (const auto& e : kept) {
                if (e.at >= x && e.at <= y) m = std::fmax(m, e.rate);
            }
            EXPECT_EQ(h.max_since(x, y, -1), m);
            // Time-weighted mean over [x, y].
            const auto mean = h.mean_over(x, y, -1);
            // An interval of zero length has no mean, and the division by y - x below relies on
            // leaving here.
            if (y == x) {
                EXPECT_FALSE(mean.has_value());
                continue;
            }
            double sum = 0;
            uint64_t from = x;
            double current = effect;
            // Each entry closes the stretch run at the previous rate. Entries at the same time add
            // a stretch of zero length but still replace `current`, so the last of them carries
            // on.
            for (const auto& e : kept) {
                if (e.at < x || e.at > y) continue;
                sum += current * static_cast<double>(e.at - from);
                from = e.at;
                current = e.rate;
            }
            sum += current * static_cast<double>(y - from);
            ASSERT_TRUE(mean.has_value());
            EXPECT_NEAR(*mean, sum / static_cast<double>(y - x), 1e-6 * *mean);
        }
    }
}

TEST(TarnelRateHistory, EmptyHistoryUsesTheFallback) {
    RateHistory h;
    EXPECT_EQ(h.rate_in_effect(5, 7.0), 7.0);
    EXPECT_EQ(h.max_since(5, 9, 7.0), 7.0);
    EXPECT_EQ(h.mean_over(5, 9, 7.0), 7.0);
    h.push(100, 3.0);
    EXPECT_EQ(h.rate_in_effect(50, 7.0), 3.0);  // older than every entry: the oldest
    EXPECT_EQ(h.max_since(50, 99, 7.0), 3.0);
    h.push(200, 9.0);
    // The end of the range is inclusive: the entry at 200 counts here, but not in the query ending
    // at 199, which sees only the 3.0 still in effect.
    EXPECT_EQ(h.max_since(150, 200, 7.0), 9.0);
    EXPECT_EQ(h.max_since(150, 199, 7.0), 3.0);
    // 3.0 holds for 100 ns and 9.0 for the next 100 ns, the newest rate extending past its entry
    // to the end of the range: (300 + 900) / 200 = 6.
    EXPECT_NEAR(*h.mean_over(100, 300, 7.0), 6.0, 1e-12);
}
