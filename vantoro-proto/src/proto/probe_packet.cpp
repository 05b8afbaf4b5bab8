/*
 * Builds and checks fixed-size sealed route probes. The nonce travels in clear behind the header,
 * so a receiver reads the head first, derives the keys from that nonce and then tests whether the
 * probe opens.
 */
#include "vantoro/proto/probe_packet.hpp"

#include <cstring>
#include <string_view>

#include "vantoro/proto/constants.hpp"
#include "vantoro/proto/packet_header.hpp"
#include "vantoro/proto/seal.hpp"

namespace vantoro::proto {

namespace {

// This prefix is authenticated but not encrypted.
constexpr size_t kClearLen = kHeaderLen + kNonceLen;

}  // namespace

ProbeKeys probe_keys(const Secret& wire_secret, const Nonce& nonce) {
    const Prk prk = hkdf_extract(
        std::span(reinterpret_cast<const uint8_t*>(kProbeSalt.data()), kProbeSalt.size()),
        wire_secret);
    // Separate labels give each direction its own key, so an ask does not pass as an answer.
    return {derive_key_iv(prk, "probe ask", nonce), derive_key_iv(prk, "probe answer", nonce)};
}

ProbeDatagram seal_probe(const PacketKeys& keys, uint8_t flags, uint32_t lane_id,
                         const Nonce& nonce) {
    ProbeDatagram d{};
    encode_header({0, lane_id, static_cast<uint8_t>(PacketKind::RouteProbe), flags}, d);
    std::memcpy(d.data() + kHeaderLen, nonce.data(), kNonceLen);
    // The packet number is fixed at 0, so keys must not be reused for a different probe; a fresh
    // nonce per probe provides that.
    seal_packet(keys, 0, d, kClearLen);
    return d;
}

// Nothing returned here is authenticated until probe_opens succeeds.
std::optional<ProbeHead> read_probe_head(std::span<const uint8_t> datagram) {
    if (datagram.size() != kProbeLen) return std::nullopt;
    auto h = decode_header(datagram);
    if (!h || h->kind != static_cast<uint8_t>(PacketKind::RouteProbe) || h->pn != 0)
        return std::nullopt;
    ProbeHead out;
    out.flags = h->flags;
    out.lane_id = h->conn_id;
    std::memcpy(out.nonce.data(), datagram.data() + kHeaderLen, kNonceLen);
    return out;
}

bool probe_opens(const PacketKeys& keys, std::span<const uint8_t> datagram) {
    if (datagram.size() != kProbeLen) return false;
    // Opening decrypts in place, so it works on a copy and leaves the caller's datagram untouched.
    ProbeDatagram copy;
    std::memcpy(copy.data(), datagram.data(), kProbeLen);
    return open_packet(keys, 0, copy, kClearLen).has_value();
}

}  // namespace vantoro::proto
