// A received datagram, as the lanes take it: header decoding, opening with
// the packet keys and the epoch cache, and reading variable-length numbers
// out of the body. Then a seal and open round trip of the same bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vantoro/proto/epoch_keys.hpp"
#include "vantoro/proto/keys.hpp"
#include "vantoro/proto/packet_header.hpp"
#include "vantoro/proto/seal.hpp"
#include "vantoro/proto/varint.hpp"

using namespace vantoro::proto;

namespace {

// The secret and nonces the committed seeds were sealed with: bytes counting
// up from 0x00, 0x20 and 0x30.
template <size_t N>
std::array<uint8_t, N> counting(uint8_t first) {
    std::array<uint8_t, N> a;
    for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(first + i);
    return a;
}

const Secret kSecret = counting<32>(0x00);
const Nonce kClientNonce = counting<16>(0x20);
const Nonce kServerNonce = counting<16>(0x30);

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const PacketKeys hello = hello_keys(kSecret, kClientNonce);
    static const SessionMaster master = session_master(kSecret, kClientNonce, kServerNonce);

    std::vector<uint8_t> datagram(data, data + size);
    auto header = decode_header(datagram);
    if (header) {
        const bool with_nonce = header->kind == 1 || header->kind == 2 || header->kind == 6;
        const size_t aad = with_nonce ? kHeaderLen + kNonceLen : kHeaderLen;

        std::vector<uint8_t> buf = datagram;
        auto opened = open_packet(hello, header->pn, buf, aad);
        if (opened) {
            check(*opened + aad + kTagLen == buf.size());
        } else if (buf.size() >= aad + kTagLen) {
            for (size_t i = aad; i + kTagLen < buf.size(); ++i) check(buf[i] == 0);
        }

        EpochKeyCache cache(master, Direction::ClientToServer);
        std::vector<uint8_t> lane = datagram;
        auto lane_open = open_with_epoch_key(cache, header->pn, lane);
        if (lane_open) {
            // An acknowledgement body: numbers until the body ends.
            std::span<const uint8_t> body(lane.data() + kHeaderLen, *lane_open);
            size_t pos = 0;
            while (pos < body.size()) {
                auto v = read_varint(body, pos);
                if (!v) break;
                check(v->next > pos && v->next <= body.size());
                pos = v->next;
            }
        } else {
            check(cache.size() == 0 && !cache.highest_opened());
        }
    }

    // Numbers straight from the input.
    for (size_t pos = 0; pos < size;) {
        auto v = read_varint(std::span(data, size), pos);
        if (!v) break;
        std::vector<uint8_t> again;
        put_varint(again, v->value);
        check(again.size() <= v->next - pos);
        pos = v->next;
    }

    // Sealing any body under any packet number opens back to the same bytes.
    if (size >= 8) {
        uint64_t pn = 0;
        std::memcpy(&pn, data, 8);
        pn &= kMaxPacketNumber;
        std::vector<uint8_t> buf(size + kTagLen);
        std::memcpy(buf.data(), data, size);
        const size_t aad = data[0] % 2 ? kHeaderLen : 0;
        if (size >= aad) {
            seal_packet(hello, pn, buf, aad);
            auto n = open_packet(hello, pn, buf, aad);
            check(n && *n == size - aad && std::memcmp(buf.data(), data, size) == 0);
        }
    }
    return 0;
}
