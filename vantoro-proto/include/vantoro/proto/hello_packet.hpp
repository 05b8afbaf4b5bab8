#pragma once
// The UDP hello datagrams. Both are sealed whole, with the first 32 bytes (the
// header and a nonce in clear) as associated data:
//
//   hello (kind 1), exactly `size` bytes, under hello_keys(S, Nc):
//     header | client nonce Nc (16) | JSON length L u16 | L bytes of JSON |
//     zeros up to size - 16 | tag
//   hello reply (kind 2), under hello_reply_keys(session_master(S, Nc, Ns)):
//     header | server nonce Ns (16) | JSON length L u16 | HelloBody JSON | ... | tag
//
// The reply's length is the datagram size the path carried, which becomes the
// lane's datagram size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/proto/hello_body.hpp"
#include "vantoro/proto/keys.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::proto {

// Where the hello's JSON starts: header, nonce, length.
inline constexpr size_t kHelloJsonAt = 34;
// A reply shorter than this is ignored.
inline constexpr size_t kSmallestHelloReply = 1232;

// {"v":1,"size":N,"lanes":N,"client":"...","feat":["pace","until","checkprog"]}
std::string hello_json(uint64_t size, uint64_t lanes, std::string_view client);

// The sealed hello of exactly `size` bytes; "the hello does not fit {} bytes"
// when the JSON leaves no room.
Result<std::vector<uint8_t>> seal_hello(const Secret& secret, const Nonce& client_nonce,
                                        uint32_t conn_id, uint64_t pn, size_t size,
                                        std::string_view json);

struct OpenedHello {
    uint32_t conn_id = 0;
    uint64_t pn = 0;
    Nonce client_nonce{};
    std::string json;
};

// The server's reading of a hello: header checks, then opening.
Result<OpenedHello> open_hello(const Secret& secret, std::span<const uint8_t> datagram);

// The sealed reply of exactly `size` bytes carrying `body_json`.
Result<std::vector<uint8_t>> seal_hello_reply(const SessionMaster& master,
                                              const Nonce& server_nonce, uint32_t conn_id,
                                              uint64_t pn, size_t size, std::string_view body_json);

struct OpenedHelloReply {
    uint64_t pn = 0;
    Nonce server_nonce{};
    SessionMaster master{};
    HelloBody body;  // every field at its default when the body is unreadable
    bool body_read = false;
};

// The client's reading of a reply to its hello. Nothing (to be skipped
// silently) for a datagram that is too short, of another version or kind, with
// a packet number out of range, shorter than 1232 bytes, for another lane, or
// that does not open.
std::optional<OpenedHelloReply> open_hello_reply(const Secret& secret, const Nonce& client_nonce,
                                                 uint32_t conn_id,
                                                 std::span<const uint8_t> datagram);

}  // namespace vantoro::proto
