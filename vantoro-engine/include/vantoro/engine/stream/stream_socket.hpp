#pragma once
// One TCP stream's socket: exact reads and whole writes, time-outs and
// shutdown. The reading and the writing half of a stream share it, and may
// be used from two threads at once.

#include <cstdint>
#include <memory>
#include <span>

#include "vantoro/util/error.hpp"

namespace vantoro::engine {

class StreamSocket {
  public:
    // Takes ownership of a connected stream socket descriptor.
    explicit StreamSocket(int fd) : fd_(fd) {}
    ~StreamSocket();
    StreamSocket(const StreamSocket&) = delete;
    StreamSocket& operator=(const StreamSocket&) = delete;

    // Fills `out` completely. An orderly close by the other side before
    // that is the error "connection closed by the other side".
    Result<void> read_exact(std::span<uint8_t> out);
    // Writes all of `data` (never raising SIGPIPE).
    Result<void> write_all(std::span<const uint8_t> data);

    Result<void> set_receive_timeout_ms(uint32_t ms);
    Result<void> set_send_timeout_ms(uint32_t ms);
    // Shuts the connection down in both directions; errors are ignored. The
    // descriptor stays open until the socket is dropped.
    void shutdown_both();

    int fd() const { return fd_; }

  private:
    int fd_;
};

using StreamSocketPtr = std::shared_ptr<StreamSocket>;

}  // namespace vantoro::engine
