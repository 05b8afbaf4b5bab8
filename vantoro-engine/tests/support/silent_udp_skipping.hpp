#pragma once
// A whole session against a peer whose UDP port never answers, on made-up
// time: a wait on datagram sockets alone (or on none: a sleep) that finds
// nothing ready lets its whole time-out pass at once, so the lanes' hello
// budget is used up in a moment; a wait on a stream socket waits as the
// kernel answers it, so the streams after it connect and move data as in
// production. The clock runs in real time besides.

#include <poll.h>
#include <sys/socket.h>

#include "support/fake_clock.hpp"
#include "support/idle_skipping_udp.hpp"

namespace vantoro::engine::test_support {

class SilentUdpSkipping final : public IdleSkipping<test_time::JumpingClock> {
  protected:
    bool skips(const pollfd* fds, nfds_t count) override {
        for (nfds_t i = 0; i < count; ++i) {
            int type = 0;
            socklen_t len = sizeof type;
            if (::getsockopt(fds[i].fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
                type != SOCK_DGRAM)
                return false;
        }
        return true;
    }
};

}  // namespace vantoro::engine::test_support
