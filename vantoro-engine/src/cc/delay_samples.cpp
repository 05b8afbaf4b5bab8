/*
 * Fits a line to delay over send time for a window of samples held in a ring. Each push stores the
 * running sums from before its sample, so a window's sums are the difference of two stored states,
 * which then go through the least-squares formulas. That shortcut needs times in order; a count of
 * backward steps between neighbours decides whether a fit may use it or must walk the samples.
 */
#include "cc/delay_samples.hpp"

#include <algorithm>
#include <cmath>

namespace vantoro::engine {

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

// Sign extension makes a negative delay 2^128 minus its size, so sums and products modulo 2^128
// still come out right.
u128 widen(int64_t v) {
    return static_cast<u128>(static_cast<i128>(v));
}

// Turns window sums (times in ns, delays in us) into the least-squares line
// through the points x = (time - a) / 1e9 s, y = delay / 1e6 s.
std::optional<SlopeFit> line_from_sums(uint64_t n, u128 st, u128 stt, u128 sy, u128 syy, u128 sty,
                                       uint64_t a) {
    if (n < 6) return std::nullopt;
    const u128 un = n, ua = a;
    // Shift the times to the window start; the wrapped arithmetic is exact.
    const u128 sx = st - un * ua;
    // Steps may wrap below zero and come back. Times 10 and 12 with a = 10 give 244 - 440 + 200 =
    // 4, which is 0^2 + 2^2.
    const u128 sxx = stt - 2 * ua * st + un * ua * ua;
    const u128 sxy = sty - ua * sy;
    const i128 d = static_cast<i128>(un * sxx - sx * sx);    // ns^2
    const i128 num = static_cast<i128>(un * sxy - sx * sy);  // ns us
    const i128 cyy = static_cast<i128>(un * syy - sy * sy);  // us^2
    // Zero when all times are equal, where no slope exists.
    if (d <= 0) return std::nullopt;                         // below 1e-18 s^2
    const long double dl = static_cast<long double>(d);
    const long double nl = static_cast<long double>(num);
    // The quotient is in us per ns, and 1 us per ns is 1000 s per s.
    const double slope = static_cast<double>(1000.0L * nl / dl);
    if (!std::isfinite(slope)) return std::nullopt;
    long double ssr = (static_cast<long double>(cyy) - nl * nl / dl) / static_cast<long double>(n);
    // Rounding can push the residual of a nearly perfect line just below zero.
    if (ssr < 0) ssr = 0;
    const double residual =
        static_cast<double>(ssr * 1e-12L) / static_cast<double>(n > 2 ? n - 2 : 1);
    const double d_seconds = static_cast<double>(dl * 1e-18L);
    // The floor on the variance equals a deviation of 20 us, so even a perfectly straight line
    // gets a nonzero error. d_seconds / n is the sum of squared time distances from their mean.
    const double error =
        std::sqrt(std::fmax(residual, 4.0000000000000007e-10) * static_cast<double>(n) / d_seconds);
    if (!std::isfinite(error)) return std::nullopt;
    return SlopeFit{slope, error};
}

// True when the newest and oldest points used lie far enough apart to cover
// the window.
bool spans_window(uint64_t newest, uint64_t oldest, uint64_t a, uint64_t b) {
    // Widened so that the multiplication by 4 cannot overflow.
    return static_cast<u128>(newest - oldest) >= static_cast<u128>(b - a) * 4 / 5;
}

}  // namespace

void DelaySamples::add(Sums& s, const Sample& x) {
    const u128 t = x.at;
    s.t += t;
    s.tt += t * t;
    const int64_t ys[2] = {x.owd, x.recent_min};
    for (int c = 0; c < 2; ++c) {
        const u128 y = widen(ys[c]);
        s.y[c] += y;
        s.yy[c] += y * y;
        s.ty[c] += t * y;
    }
}

void DelaySamples::push(uint64_t at, int64_t owd, int64_t recent_min) {
    if (count_ == kCapacity) pop_front();
    if (count_ > 0 && at < (*this)[count_ - 1].at) ++disorder_;
    const size_t s = slot(count_);
    samples_[s] = Sample{at, owd, recent_min};
    // Taken before the sample is added, so the sums cover its predecessors only.
    before_[s] = total_;
    add(total_, samples_[s]);
    ++count_;
}

void DelaySamples::pop_front() {
    // The pair formed by the two oldest samples leaves with the first. The running sums stay as
    // they are, because fits use only differences. The buffer must not be empty.
    if (count_ >= 2 && (*this)[1].at < (*this)[0].at) --disorder_;
    head_ = (head_ + 1) & kMask;
    --count_;
}

size_t DelaySamples::count_before(uint64_t t) const {
    size_t lo = 0, hi = count_;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if ((*this)[mid].at < t) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

size_t DelaySamples::count_at_or_before(uint64_t t) const {
    size_t lo = 0, hi = count_;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if ((*this)[mid].at <= t) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

std::optional<SlopeFit> DelaySamples::fit(uint64_t a, uint64_t b, DelayColumn column) const {
    if (count_ == 0 || b < a) return std::nullopt;
    const int c = static_cast<int>(column);
    if (disorder_ == 0) {
        const size_t first = count_before(a);
        const size_t end = count_at_or_before(b);
        if (end < first + 6) return std::nullopt;
        if (!spans_window((*this)[end - 1].at, (*this)[first].at, a, b)) return std::nullopt;
        const Sums& lo = before_[slot(first)];
        // With first = 2 and end = 10 the difference covers samples 2 to 9. At end == count_ no
        // live sample follows to hold the upper sums, so the total stands in.
        const Sums& hi = end == count_ ? total_ : before_[slot(end)];
        return line_from_sums(end - first, hi.t - lo.t, hi.tt - lo.tt, hi.y[c] - lo.y[c],
                              hi.yy[c] - lo.yy[c], hi.ty[c] - lo.ty[c], a);
    }
    // Times out of order: walk from the newest sample, skipping those after b
    // and stopping at the first one before a.
    Sums s;
    uint64_t n = 0, newest = 0, oldest = UINT64_MAX;
    for (size_t i = count_; i-- > 0;) {
        const Sample& x = (*this)[i];
        // Samples further back are left out even if their times fall inside the window.
        if (x.at < a) break;
        if (x.at > b) continue;
        newest = std::max(newest, x.at);
        oldest = std::min(oldest, x.at);
        add(s, x);
        ++n;
    }
    // The count is tested first, so newest - oldest is not computed from its starting values.
    if (n < 6 || !spans_window(newest, oldest, a, b)) return std::nullopt;
    return line_from_sums(n, s.t, s.tt, s.y[c], s.yy[c], s.ty[c], a);
}

}  // namespace vantoro::engine
