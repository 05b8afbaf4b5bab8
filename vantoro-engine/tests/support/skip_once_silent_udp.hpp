#pragma once
// Lane sockets that run in real time until their peer is known to be silent
// for good; from then on a wait that finds nothing ready passes its whole
// time-out at once, so the lane reaches its deadlines (a linger, a wait for
// an answer) without waiting them out. Until then nothing is skipped, so the
// exchange with a live peer is never cut short however loaded the machine is.

#include <poll.h>

#include <atomic>
#include <cstdint>

#include "vantoro/engine/platform/udp_sys.hpp"
#include "vantoro/util/clock.hpp"

namespace vantoro::engine::test_support {

class SkipOnceSilentUdp final : public UdpSys {
  public:
    explicit SkipOnceSilentUdp(const std::atomic<bool>& silent) : silent_(silent) {}

    int wait_ready(pollfd* fds, nfds_t count, const timespec* timeout) override {
        if (!silent_.load() || timeout == nullptr) return UdpSys::wait_ready(fds, count, timeout);
        timespec none{0, 0};
        if (int r = UdpSys::wait_ready(fds, count, &none); r != 0) return r;
        clock.skipped += static_cast<uint64_t>(timeout->tv_sec) * 1'000'000'000 +
                         static_cast<uint64_t>(timeout->tv_nsec);
        return 0;
    }

    // The process clock plus every wait skipped.
    class AheadClock final : public Clock {
      public:
        uint64_t now_ns() override { return mono_now_ns() + skipped.load(); }
        std::atomic<uint64_t> skipped{0};
    } clock;

  private:
    const std::atomic<bool>& silent_;
};

}  // namespace vantoro::engine::test_support
