#pragma once
// A client's first hello on one lane of a ticket, sealed by hand under a
// fresh nonce, for tests that speak to the UDP port without a client.

#include <sys/socket.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/proto/hello_packet.hpp"
#include "vantoro/proto/random.hpp"

namespace vantoro::testserver::test_support {

struct SealedHello {
    proto::Nonce nonce{};
    std::vector<uint8_t> bytes;
};

// `client` names the client in the hello's JSON.
inline SealedHello seal_client_hello(const proto::Secret& secret, uint32_t lane,
                                     std::string_view client) {
    SealedHello hello;
    proto::random_bytes(hello.nonce);
    hello.bytes =
        proto::seal_hello(secret, hello.nonce, lane, 0, 1252, proto::hello_json(1252, 1, client))
            .value();
    return hello;
}

// Whether the whole datagram went out of `fd` to `to`.
inline bool send_hello(int fd, const SealedHello& hello, const engine::SocketAddress& to) {
    return ::sendto(fd, hello.bytes.data(), hello.bytes.size(), 0, to.raw(), to.raw_len()) ==
           static_cast<ssize_t>(hello.bytes.size());
}

}  // namespace vantoro::testserver::test_support
