#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_vectors.hpp"
#include "vantoro/proto/keys.hpp"
#include "vantoro/util/encoding.hpp"

using namespace vantoro;
using namespace vantoro::proto;

namespace {

template <size_t N>
std::array<uint8_t, N> counting_bytes(uint8_t first) {
    std::array<uint8_t, N> a;
    for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(first + i);
    return a;
}

template <typename Bytes>
std::string hex(const Bytes& b) {
    return hex_encode(std::span<const uint8_t>(b.data(), b.size()));
}

}  // namespace

TEST(Hkdf, Rfc5869Sha256Vectors) {
    auto vectors = vantoro::testing::read_vectors("KDF/rfc-5869-HKDF-SHA256.txt");
    ASSERT_GE(vectors.size(), 3u);
    for (const auto& v : vectors) {
        SCOPED_TRACE("COUNT " + v.fields.at("COUNT"));
        auto prk = hkdf_extract(v.bytes("salt"), v.bytes("IKM"));
        EXPECT_EQ(hex(prk), v.fields.at("PRK"));
        std::vector<uint8_t> okm(std::stoul(v.fields.at("L")));
        hkdf_expand(prk, v.bytes("info"), okm);
        EXPECT_EQ(hex(okm), v.fields.at("OKM"));
    }
}

TEST(KeySchedule, InfoBytesAreLabelContextAndSuffix) {
    const SessionMaster m = counting_bytes<32>(0x40);
    // Lane keys of epoch 1, client to server: the key's info is "c2s" || be64(1) || " key".
    const std::vector<uint8_t> lane_key_info = {0x63, 0x32, 0x73, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0x00, 0x00, 0x01, 0x20, 0x6B, 0x65, 0x79};
    std::array<uint8_t, 32> key;
    hkdf_expand(m, lane_key_info, key);
    EXPECT_EQ(lane_keys(m, Direction::ClientToServer, 1).key(), key);
    // Stream keys of stream 2, server to client: the IV's info is "stream" "s2c" be16(2) " iv".
    const std::vector<uint8_t> stream_iv_info = {0x73, 0x74, 0x72, 0x65, 0x61, 0x6D, 0x73,
                                                 0x32, 0x63, 0x00, 0x02, 0x20, 0x69, 0x76};
    std::array<uint8_t, 12> iv;
    hkdf_expand(m, stream_iv_info, iv);
    EXPECT_EQ(stream_keys(m, Direction::ServerToClient, 2).iv(), iv);
}

// Known answers for the protocol's salts, computed independently (Python's
// hmac and hashlib), so both ends of the wire can be checked against the same
// numbers and a changed label cannot pass unnoticed.
TEST(KeySchedule, KnownAnswersForTheProtocolLabels) {
    const Secret s = counting_bytes<32>(0x00);
    const Nonce nc = counting_bytes<16>(0x20);
    const Nonce ns = counting_bytes<16>(0x30);

    auto hello = hello_keys(s, nc);
    EXPECT_EQ(hex(hello.key()), "cb015afccd976edaadda64ff93c3662d35bf9c471b0253ae103142d12edb38a0");
    EXPECT_EQ(hex(hello.iv()), "4a4b31b8ba330f7b06abf2fb");

    auto m = session_master(s, nc, ns);
    EXPECT_EQ(hex(m), "5388cc701ff48757d6f5f6114e956bec0ffc1fa3d41e942b0731391df6bc4559");

    auto reply = hello_reply_keys(m);
    EXPECT_EQ(hex(reply.key()), "3ed780e305ded7dfe750775f868df7a50251a88b635916a68e8d8a238b802d97");
    EXPECT_EQ(hex(reply.iv()), "3a2b844f0165f95f0d7c9855");

    auto lane = lane_keys(m, Direction::ClientToServer, 1);
    EXPECT_EQ(hex(lane.key()), "3d53c56abe726f474cb93b955720b0e79c23c8e0628773411ff5ef25bf2ff069");
    EXPECT_EQ(hex(lane.iv()), "7f98fa9322af944ba26c7a67");

    auto stream = stream_keys(m, Direction::ServerToClient, 2);
    EXPECT_EQ(hex(stream.key()),
              "d794326c9d42c39bd8bea3d8f2b23ab5cfc48a1dd91aa381561d3e9d238c6169");
    EXPECT_EQ(hex(stream.iv()), "d770a1600ca7c2578a447b0e");

    // The two directions and the two ends' nonces give different keys.
    EXPECT_NE(lane_keys(m, Direction::ServerToClient, 1).key(), lane.key());
    EXPECT_NE(session_master(s, ns, nc), m);
}
