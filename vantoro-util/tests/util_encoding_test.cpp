/*
 * Pins the exact text of the base64, URL-safe base64 and hex codecs and the inputs their decoders
 * turn down. Fixed vectors cover known answers, and random buffers check that each decoder undoes
 * its encoder.
 */
#include <gtest/gtest.h>

#include "vantoro/util/encoding.hpp"
#include "vantoro/util/random.hpp"

using namespace vantoro;

TEST(Encoding, Rfc4648Base64Vectors) {
    const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
    for (auto [plain, coded] : cases) {
        EXPECT_EQ(base64_encode(as_bytes(plain)), coded);
        auto back = base64_decode(coded);
        ASSERT_TRUE(back) << coded;
        EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    }
}

TEST(Encoding, UrlSafeHasNoPaddingAndOwnAlphabet) {
    // The 24 bits split into the sextets 62, 63, 62, 63, the two values on which the alphabets
    // differ: "+/" in one, "-_" in the other.
    const uint8_t bytes[] = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64_encode(bytes), "+/+/");
    EXPECT_EQ(base64url_encode(bytes), "-_-_");
    EXPECT_EQ(base64url_encode(as_bytes("f")), "Zg");
    EXPECT_EQ(base64url_decode("Zg").value(), std::vector<uint8_t>{'f'});
}

TEST(Encoding, Base64Refusals) {
    // "Zh==" has the right length and padding, but "h" is 33 (100001) and its low four bits belong
    // to no byte. Accepting it would give one byte two spellings.
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zh=="})
        EXPECT_FALSE(base64_decode(bad)) << bad;
    for (const char* bad : {"Zg==", "+/", "Z", "Zh"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(Encoding, RandomRoundTrips) {
    // The lengths cover all three remainders modulo 3, so each padding case is met.
    for (size_t n : {1u, 2u, 3u, 31u, 32u, 33u, 1000u}) {
        std::vector<uint8_t> b(n);
        fill_random(b);
        EXPECT_EQ(base64_decode(base64_encode(b)).value(), b);
        EXPECT_EQ(base64url_decode(base64url_encode(b)).value(), b);
        EXPECT_EQ(hex_decode(hex_encode(b)).value(), b);
    }
}

TEST(Encoding, Hex) {
    const uint8_t b[] = {0x00, 0xab, 0xff};
    EXPECT_EQ(hex_encode(b), "00abff");
    // Decoding takes digits of either case, while encoding writes lower case.
    EXPECT_EQ(hex_decode("00ABff").value(), std::vector<uint8_t>(b, b + 3));
    EXPECT_FALSE(hex_decode("abc"));
    EXPECT_FALSE(hex_decode("zz"));
}
