#pragma once
// Scripted acknowledgements for driving a rate controller in tests: a steady
// receiver that reports the bytes of a given rate and a given queue delay.

#include <cmath>
#include <cstdint>

#include "cc/tarnel.hpp"
#include "vantoro/util/time_units.hpp"

namespace tarnel_test {

using namespace vantoro::engine;
using vantoro::kMs;
using vantoro::kSec;

inline RateSettings lane_settings(double start, double max = 1e9, double min = 0) {
    RateSettings r;
    r.start_rate = start;
    r.max_rate = max;
    r.min_rate = min;
    r.lanes = 1;
    return r;
}

struct Feed {
    TarnelState s;
    uint64_t now = 10 * kSec;
    uint32_t rx_clock = 0xFFFF'0000u;  // wraps 65 ms in
    double bytes = 0;                  // datagram bytes at the receiver
    uint64_t srtt = 50 * kMs;
    uint64_t min_rtt = 50 * kMs;
    uint32_t owd_origin = 7'000'000;  // the clocks' offset, any value

    explicit Feed(const RateSettings& settings = lane_settings(10e6)) : s(new_tarnel(settings)) {}

    // One ACK `gap` after the previous one: meanwhile the receiver got `rate`
    // wire bytes per second, and data packets now wait `queue_us` in the queue.
    // The ACK newly acknowledges the packet sent one smoothed RTT ago (unless
    // `sample` is false) and reports `lost` packets lost.
    void ack(uint64_t gap, double rate, double queue_us, bool sample = true, uint64_t lost = 0) {
        now += gap;
        rx_clock += static_cast<uint32_t>(gap / 1'000);
        const double wire = rate * static_cast<double>(gap) / 1e9;
        bytes += wire * 1472.0 / 1500.0;
        TarnelAck a;
        a.srtt_ns = srtt;
        a.min_rtt_ns = min_rtt;
        a.newly_acked = static_cast<uint64_t>(wire / 1500);
        a.newly_lost = lost;
        a.receiver_clock_us = rx_clock;
        a.bytes_received = static_cast<uint64_t>(bytes);
        a.one_way_us = owd_origin + static_cast<uint32_t>(queue_us);
        a.sample_time = sample ? now - srtt : 0;
        tarnel_on_ack(s, now, a);
    }

    // ACKs every `gap` for `duration`.
    void run(uint64_t duration, uint64_t gap, double rate, double queue_us, bool sample = true) {
        for (uint64_t t = 0; t < duration; t += gap) ack(gap, rate, queue_us, sample);
    }
};

// Delay samples from `from` to `to` every `step`, on a line through `owd0` at
// `from` with `slope` (seconds of delay per second), the same in both columns.
inline void add_delay_ramp(TarnelState& s, uint64_t from, uint64_t to, uint64_t step, int64_t owd0,
                           double slope) {
    for (uint64_t t = from; t <= to; t += step) {
        const int64_t owd = owd0 + std::llround(slope * static_cast<double>(t - from) / 1'000);
        s.delay_samples.push(t, owd, owd);
    }
}

}  // namespace tarnel_test
