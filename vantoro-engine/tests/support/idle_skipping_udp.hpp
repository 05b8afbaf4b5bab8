#pragma once
// Lane sockets on made-up time: every call goes to the kernel, but a wait
// that finds nothing ready lets its whole time-out pass on the fake clock at
// once. A budget or deadline of code that only waits for a peer that never
// answers is thereby reached in microseconds, exactly as far as the code
// counts it, however loaded the machine is.

#include <poll.h>

#include <cstdint>

#include "support/fake_clock.hpp"
#include "vantoro/engine/platform/udp_sys.hpp"

namespace vantoro::engine::test_support {

// `MadeUpClock` has advance(ns); `skips` says which waits may pass at once.
template <class MadeUpClock>
class IdleSkipping : public UdpSys {
  public:
    int wait_ready(pollfd* fds, nfds_t count, const timespec* timeout) override {
        if (timeout == nullptr || !skips(fds, count))
            return UdpSys::wait_ready(fds, count, timeout);
        timespec none{0, 0};
        if (int r = UdpSys::wait_ready(fds, count, &none); r != 0) return r;
        clock.advance(static_cast<uint64_t>(timeout->tv_sec) * 1'000'000'000 +
                      static_cast<uint64_t>(timeout->tv_nsec));
        return 0;
    }

    MadeUpClock clock;

  protected:
    virtual bool skips(const pollfd*, nfds_t) { return true; }
};

// Time moves only by the waits that passed.
using IdleSkippingUdp = IdleSkipping<test_time::FakeClock>;

}  // namespace vantoro::engine::test_support
