#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "test_vectors.hpp"
#include "vantoro/proto/keys.hpp"
#include "vantoro/proto/packet_header.hpp"
#include "vantoro/proto/random.hpp"
#include "vantoro/proto/seal.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/random.hpp"

using namespace vantoro;
using namespace vantoro::proto;

namespace {

PacketKeys keys_from(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv) {
    return PacketKeys(std::span<const uint8_t, 32>(key.data(), 32),
                      std::span<const uint8_t, 12>(iv.data(), 12));
}

PacketKeys random_keys() {
    std::vector<uint8_t> key(32), iv(12);
    random_bytes(key);
    random_bytes(iv);
    return keys_from(key, iv);
}

// AAD || plaintext || room for the tag.
std::vector<uint8_t> packet(std::string_view aad, std::string_view body) {
    std::vector<uint8_t> b(aad.size() + body.size() + kTagLen);
    std::copy(aad.begin(), aad.end(), b.begin());
    std::copy(body.begin(), body.end(), b.begin() + static_cast<ptrdiff_t>(aad.size()));
    return b;
}

bool is_gcm_96_128(const vantoro::testing::Vector& v) {
    return v.section.at("IVlen") == "96" && v.section.at("Taglen") == "128";
}

}  // namespace

TEST(Seal, NonceIsIvXorPacketNumber) {
    std::array<uint8_t, 12> iv;
    for (uint8_t i = 0; i < 12; ++i) iv[i] = i;
    const std::array<uint8_t, 12> want = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0A, 0x0A};
    EXPECT_EQ(packet_nonce(iv, 1), want);
    auto n = packet_nonce(iv, 0xFF00'0000'0000'0001);
    EXPECT_EQ(n[3], 3);
    EXPECT_EQ(n[4], 4 ^ 0xFF);
    EXPECT_EQ(n[11], 11 ^ 1);
}

// NIST CAVS vectors with 96-bit IVs and 128-bit tags: the IV is the keys' IV
// and packet number 0 leaves it as the nonce. Each vector is sealed twice with
// the same keys: first on a context just prepared for them, then on the same
// context right after a packet in the same direction (how a lane seals).
TEST(Seal, NistAes256GcmEncryptVectors) {
    size_t checked = 0;
    for (const auto& v : vantoro::testing::read_vectors("ciphers/AES/GCM/gcmEncryptExtIV256.rsp")) {
        if (!is_gcm_96_128(v)) continue;
        auto keys = keys_from(v.bytes("Key"), v.bytes("IV"));
        auto aad = v.bytes("AAD");
        auto pt = v.bytes("PT");
        auto ct = v.bytes("CT");
        auto tag = v.bytes("Tag");
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<uint8_t> buf = aad;
            buf.insert(buf.end(), pt.begin(), pt.end());
            buf.resize(buf.size() + kTagLen);
            seal_packet(keys, 0, buf, aad.size());
            ASSERT_TRUE(std::equal(ct.begin(), ct.end(), buf.begin() + aad.size()))
                << "Count " << v.fields.at("Count") << " pass " << pass;
            ASSERT_TRUE(std::equal(tag.begin(), tag.end(), buf.end() - kTagLen))
                << "Count " << v.fields.at("Count") << " pass " << pass;
        }
        ++checked;
    }
    EXPECT_GT(checked, 300u);
}

TEST(Seal, NistAes256GcmDecryptVectorsIncludingForgeries) {
    size_t opened = 0, refused = 0;
    for (const auto& v : vantoro::testing::read_vectors("ciphers/AES/GCM/gcmDecrypt256.rsp")) {
        if (!is_gcm_96_128(v)) continue;
        auto keys = keys_from(v.bytes("Key"), v.bytes("IV"));
        auto aad = v.bytes("AAD");
        auto ct = v.bytes("CT");
        auto tag = v.bytes("Tag");
        // Twice, as the sealing above: the second opening follows the first
        // (refused or not) on the same context.
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<uint8_t> buf = aad;
            buf.insert(buf.end(), ct.begin(), ct.end());
            buf.insert(buf.end(), tag.begin(), tag.end());
            auto r = open_packet(keys, 0, buf, aad.size());
            if (v.has_word("FAIL")) {
                ASSERT_FALSE(r) << "Count " << v.fields.at("Count") << " pass " << pass;
                EXPECT_EQ(r.error().to_string(), "packet failed the tamper check");
                EXPECT_TRUE(std::all_of(buf.begin() + aad.size(), buf.end() - kTagLen,
                                        [](uint8_t b) { return b == 0; }));
                refused += pass;
            } else {
                ASSERT_TRUE(r) << "Count " << v.fields.at("Count") << " pass " << pass;
                EXPECT_EQ(*r, ct.size());
                auto pt = v.bytes("PT");
                EXPECT_TRUE(std::equal(pt.begin(), pt.end(), buf.begin() + aad.size()));
                opened += pass;
            }
        }
    }
    EXPECT_GT(opened, 100u);
    EXPECT_GT(refused, 100u);
}

TEST(Seal, OpenEdgesAndTampering) {
    auto keys = random_keys();
    // An empty body: the buffer is exactly AAD + tag.
    auto empty = packet("0123456789abcdef", "");
    seal_packet(keys, 7, empty, 16);
    EXPECT_EQ(open_packet(keys, 7, empty, 16).value(), 0u);
    std::vector<uint8_t> short_buf(empty.begin(), empty.end() - 1);
    EXPECT_EQ(open_packet(keys, 7, short_buf, 16).error().to_string(), "packet too short");

    const std::string body = "the block data of one datagram";
    auto good = packet("0123456789abcdef", body);
    seal_packet(keys, 42, good, 16);
    EXPECT_NE(std::string(good.begin() + 16, good.end() - 16), body);  // encrypted in place

    // Each change: a header bit, a body bit, a tag bit, another packet number.
    for (size_t flip : {size_t{0}, size_t{20}, good.size() - 1}) {
        auto bad = good;
        bad[flip] ^= 0x01;
        EXPECT_EQ(open_packet(keys, 42, bad, 16).error().to_string(),
                  "packet failed the tamper check");
        EXPECT_TRUE(
            std::all_of(bad.begin() + 16, bad.end() - 16, [](uint8_t b) { return b == 0; }));
    }
    auto other_pn = good;
    EXPECT_FALSE(open_packet(keys, 43, other_pn, 16));

    auto copy = good;
    ASSERT_EQ(open_packet(keys, 42, copy, 16).value(), body.size());
    EXPECT_EQ(std::string(copy.begin() + 16, copy.begin() + 16 + body.size()), body);
}

// A body whose tail is sealed from another buffer is the same packet as the
// body sealed whole in place, wherever the tail starts (inside a cipher
// block, on its edge, the whole body) and with or without associated data.
TEST(Seal, SealingTheTailFromElsewhereGivesTheSamePacket) {
    auto keys = random_keys();
    std::vector<uint8_t> body(100);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t aad : {size_t{0}, size_t{16}}) {
        for (size_t tail :
             {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{84}, size_t{100}}) {
            std::vector<uint8_t> whole(aad + body.size() + kTagLen, 0xA5);
            std::copy(body.begin(), body.end(), whole.begin() + static_cast<ptrdiff_t>(aad));
            seal_packet(keys, 9, whole, aad);

            // The tail's place in the buffer holds junk: it must be written, not read.
            std::vector<uint8_t> split(whole.size(), 0xEE);
            std::fill(split.begin(), split.begin() + static_cast<ptrdiff_t>(aad), 0xA5);
            const size_t head = body.size() - tail;
            std::copy(body.begin(), body.begin() + static_cast<ptrdiff_t>(head),
                      split.begin() + static_cast<ptrdiff_t>(aad));
            seal_packet_from(keys, 9, split, aad, std::span(body).subspan(head));
            EXPECT_EQ(split, whole) << "aad " << aad << ", tail " << tail;
            ASSERT_EQ(open_packet(keys, 9, split, aad).value(), body.size());
            EXPECT_TRUE(
                std::equal(body.begin(), body.end(), split.begin() + static_cast<ptrdiff_t>(aad)));
        }
    }
    std::vector<uint8_t> small(16 + 4 + kTagLen);
    EXPECT_DEATH(seal_packet_from(keys, 1, small, 16, std::span(body).first(5)),
                 "no room for its body");
}

// The head opens in place and tells where the rest goes; the rest is opened
// there, or left in place when the answer is empty or of another size. A
// failed tag leaves zeros both in the buffer and in the room.
TEST(Seal, OpeningTheRestWhereTheHeadSays) {
    auto keys = random_keys();
    const std::string body = "HEAD:the rest of the body, opened where it belongs";
    const size_t rest_len = body.size() - 5;
    auto sealed = packet("0123456789abcdef", body);
    seal_packet(keys, 3, sealed, 16);

    struct Case {
        const char* name;
        size_t room;  // size of the room given; 0 gives none
        bool tamper;
        bool rest_in_room;
    };
    for (const Case& c :
         {Case{"room of the rest's size", rest_len, false, true}, Case{"no room", 0, false, false},
          Case{"room of another size", rest_len + 1, false, false},
          Case{"tampered", rest_len, true, true}}) {
        auto buf = sealed;
        if (c.tamper) buf.back() ^= 1;
        std::vector<uint8_t> room(c.room, 0xEE);
        std::string head_seen;
        auto place = [&](std::span<const uint8_t> head) {
            head_seen.assign(head.begin(), head.end());
            return std::span<uint8_t>(room);
        };
        const PlaceRest placer(place);
        auto r = open_packet_placed(keys, 3, buf, 16, 5, &placer);
        EXPECT_EQ(head_seen, "HEAD:") << c.name;
        const std::string rest = body.substr(5);
        if (c.tamper) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(
                std::all_of(buf.begin() + 16, buf.end() - 16, [](uint8_t b) { return b == 0; }));
            EXPECT_TRUE(std::all_of(room.begin(), room.end(), [](uint8_t b) { return b == 0; }));
            continue;
        }
        ASSERT_EQ(r.value(), body.size()) << c.name;
        EXPECT_EQ(std::string(buf.begin() + 16, buf.begin() + 21), "HEAD:") << c.name;
        if (c.rest_in_room) {
            EXPECT_EQ(std::string(room.begin(), room.end()), rest) << c.name;
        } else {
            EXPECT_EQ(std::string(buf.begin() + 21, buf.end() - 16), rest) << c.name;
            EXPECT_TRUE(std::all_of(room.begin(), room.end(), [](uint8_t b) { return b == 0xEE; }));
        }
    }
    // A body shorter than the head is opened whole in place, without asking.
    auto tiny = packet("0123456789abcdef", "abc");
    seal_packet(keys, 4, tiny, 16);
    bool asked = false;
    auto never = [&](std::span<const uint8_t>) {
        asked = true;
        return std::span<uint8_t>();
    };
    const PlaceRest placer(never);
    EXPECT_EQ(open_packet_placed(keys, 4, tiny, 16, 5, &placer).value(), 3u);
    EXPECT_FALSE(asked);
    EXPECT_EQ(std::string(tiny.begin() + 16, tiny.begin() + 19), "abc");
}

TEST(Seal, ManyKeysAcrossThreads) {
    // More keys than a thread keeps prepared, used in turn from several threads
    // at once, each packet opened by another thread than the one that sealed it.
    std::vector<PacketKeys> keys;
    for (int i = 0; i < 7; ++i) keys.push_back(random_keys());
    std::vector<std::vector<uint8_t>> sealed(7 * 50);
    auto seal_some = [&](size_t from, size_t step) {
        for (size_t i = from; i < sealed.size(); i += step) {
            sealed[i] = packet("header-of-16-byt", "payload " + std::to_string(i));
            seal_packet(keys[i % keys.size()], i, sealed[i], 16);
        }
    };
    {
        std::jthread a(seal_some, 0, 2), b(seal_some, 1, 2);
    }
    std::atomic<int> bad{0};
    auto open_some = [&](size_t from, size_t step) {
        for (size_t i = from; i < sealed.size(); i += step) {
            auto r = open_packet(keys[i % keys.size()], i, sealed[i], 16);
            std::string want = "payload " + std::to_string(i);
            if (!r || std::string(sealed[i].begin() + 16, sealed[i].begin() + 16 + *r) != want)
                ++bad;
        }
    };
    {
        std::jthread a(open_some, 1, 3), b(open_some, 2, 3), c(open_some, 0, 3);
    }
    EXPECT_EQ(bad.load(), 0);
}

namespace {
int preferred_calls = 0, fallback_calls = 0;
bool failing_preferred(std::span<uint8_t>) {
    ++preferred_calls;
    return false;
}
bool marking_fallback(std::span<uint8_t> out) {
    ++fallback_calls;
    std::fill(out.begin(), out.end(), 0x5A);
    return true;
}
bool failing_fallback(std::span<uint8_t>) {
    return false;
}
}  // namespace

TEST(RandomBytes, FallsBackWhenThePreferredSourceFails) {
    std::array<uint8_t, 16> out{};
    fill_random_from({failing_preferred, marking_fallback}, out);
    EXPECT_EQ(preferred_calls, 1);
    EXPECT_EQ(fallback_calls, 1);
    EXPECT_EQ(out[0], 0x5A);
    EXPECT_EQ(out[15], 0x5A);
    EXPECT_DEATH(fill_random_from({failing_preferred, failing_fallback}, out),
                 "system random source failed");

    std::array<uint8_t, 16> a{}, b{};
    random_bytes(a);
    random_bytes(b);
    EXPECT_NE(a, b);
}
