/*
 * Builds and opens the hello and hello reply datagrams: header and nonce in clear, then a sealed
 * two-byte JSON length, the JSON and zero padding, with the tag at the end. The hello is keyed
 * from the secret and the client nonce. The reply is keyed from the session master, which also
 * depends on the server nonce, so that nonce is read from the clear part before the reply can be
 * opened. Opening decrypts a copy and leaves the received datagram unchanged.
 */
#include "vantoro/proto/hello_packet.hpp"

#include <cstring>

#include "vantoro/proto/features.hpp"
#include "vantoro/proto/packet_header.hpp"
#include "vantoro/proto/seal.hpp"
#include "vantoro/util/byte_order.hpp"
#include "vantoro/util/json_writer.hpp"

namespace vantoro::proto {

namespace {

constexpr size_t kClearLen = kHeaderLen + kNonceLen;

Result<std::vector<uint8_t>> seal_datagram(const PacketKeys& keys, PacketKind kind,
                                           const Nonce& nonce, uint32_t conn_id, uint64_t pn,
                                           size_t size, std::string_view json) {
    // 65,535 is the most the two length bytes can express. The second test keeps the writes below,
    // and the tag, inside the buffer.
    if (json.size() > 65'535 || kHelloJsonAt + json.size() + kTagLen > size)
        return fail("the hello does not fit " + std::to_string(size) + " bytes");
    // Whatever the JSON does not fill stays zero and is sealed as padding; the length field tells
    // the reader where to stop.
    std::vector<uint8_t> d(size, 0);
    encode_header({pn, conn_id, static_cast<uint8_t>(kind), 1}, d);
    std::memcpy(d.data() + kHeaderLen, nonce.data(), kNonceLen);
    put_be(d.data() + kClearLen, json.size(), 2);
    std::memcpy(d.data() + kHelloJsonAt, json.data(), json.size());
    // Has to come last: it encrypts what follows the nonce in place, and the tag covers the header
    // and nonce as they stand now.
    seal_packet(keys, pn, d, kClearLen);
    return d;
}

// The header fields every hello datagram must pass, or nothing.
std::optional<PacketHeader> hello_header(std::span<const uint8_t> d, PacketKind kind) {
    // Also guarantees that the callers can copy the whole nonce out of the datagram.
    if (d.size() < kClearLen) return std::nullopt;
    auto h = decode_header(d);
    if (!h || h->kind != static_cast<uint8_t>(kind)) return std::nullopt;
    return *h;
}

// The JSON inside an opened hello, or nothing when its length runs past the body.
std::optional<std::string_view> hello_text(std::span<const uint8_t> d, size_t plain_len) {
    if (plain_len < 2) return std::nullopt;
    const size_t len = get_be(d.data() + kClearLen, 2);
    // Without this test a length of up to 65,535 could carry the view into the tag or past the end
    // of the buffer.
    if (kHelloJsonAt + len > kClearLen + plain_len) return std::nullopt;
    // The view points into d and must not outlive it.
    return std::string_view(reinterpret_cast<const char*>(d.data() + kHelloJsonAt), len);
}

}  // namespace

std::string hello_json(uint64_t size, uint64_t lanes, std::string_view client) {
    std::string out = "{\"v\":1,\"size\":" + std::to_string(size) +
                      ",\"lanes\":" + std::to_string(lanes) + ",\"client\":";
    json::append_string(out, client);
    out += ",\"feat\":[";
    bool first = true;
    for (auto word : kOurFeatures) {
        if (!first) out += ',';
        first = false;
        json::append_string(out, word);
    }
    return out + "]}";
}

Result<std::vector<uint8_t>> seal_hello(const Secret& secret, const Nonce& client_nonce,
                                        uint32_t conn_id, uint64_t pn, size_t size,
                                        std::string_view json) {
    return seal_datagram(hello_keys(secret, client_nonce), PacketKind::Hello, client_nonce, conn_id,
                         pn, size, json);
}

Result<OpenedHello> open_hello(const Secret& secret, std::span<const uint8_t> datagram) {
    auto h = hello_header(datagram, PacketKind::Hello);
    if (!h) return fail("not a hello");
    // The fields filled next are not authenticated yet. They are part of the associated data, so a
    // changed header or nonce makes open_packet fail and out is never returned.
    OpenedHello out;
    out.conn_id = h->conn_id;
    out.pn = h->pn;
    std::memcpy(out.client_nonce.data(), datagram.data() + kHeaderLen, kNonceLen);
    std::vector<uint8_t> buf(datagram.begin(), datagram.end());
    size_t plain = VT_TRY(open_packet(hello_keys(secret, out.client_nonce), h->pn, buf, kClearLen));
    auto text = hello_text(buf, plain);
    if (!text) return fail("hello length is wrong");
    out.json = std::string(*text);
    return out;
}

Result<std::vector<uint8_t>> seal_hello_reply(const SessionMaster& master,
                                              const Nonce& server_nonce, uint32_t conn_id,
                                              uint64_t pn, size_t size,
                                              std::string_view body_json) {
    return seal_datagram(hello_reply_keys(master), PacketKind::HelloReply, server_nonce, conn_id,
                         pn, size, body_json);
}

std::optional<OpenedHelloReply> open_hello_reply(const Secret& secret, const Nonce& client_nonce,
                                                 uint32_t conn_id,
                                                 std::span<const uint8_t> datagram) {
    auto h = hello_header(datagram, PacketKind::HelloReply);
    // These cheap tests come before the four HKDF runs that the master and the reply keys cost.
    if (!h || datagram.size() < kSmallestHelloReply || h->conn_id != conn_id) return std::nullopt;
    OpenedHelloReply out;
    out.pn = h->pn;
    std::memcpy(out.server_nonce.data(), datagram.data() + kHeaderLen, kNonceLen);
    // The server nonce is still unverified here; an altered one leads to a different master, and
    // the tag check then fails.
    out.master = session_master(secret, client_nonce, out.server_nonce);
    std::vector<uint8_t> buf(datagram.begin(), datagram.end());
    auto plain = open_packet(hello_reply_keys(out.master), h->pn, buf, kClearLen);
    if (!plain) return std::nullopt;
    // The reply has passed its tag check, so it is returned even when its body cannot be read: the
    // caller still gets the master, and body_read is set only for a parsed body.
    if (auto text = hello_text(buf, *plain)) {
        if (auto body = hello_body_from_json(*text)) {
            out.body = std::move(*body);
            out.body_read = true;
        }
    }
    return out;
}

}  // namespace vantoro::proto
