/*
 * Turns bytes into base64 or hex text and back. Both base64 forms share one encoder and one
 * decoder, told which alphabet to use and whether to pad; the standard form is padded, the URL
 * form is not. Decoding is strict: a wrong length or a foreign character gives an error instead of
 * partial output.
 */
#include "vantoro/util/encoding.hpp"

#include <array>

namespace vantoro {

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const uint8_t> in, const char* alphabet, bool pad) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    // Unpadded text may need fewer.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    size_t rest = in.size() - i;
    if (rest == 1) {
        // One byte fills 8 of the 12 bits that two characters carry; the low four bits of the
        // second are zero.
        uint32_t v = uint32_t(in[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::array<int8_t, 256> table(const char* alphabet) {
    std::array<int8_t, 256> t;
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
}

Result<std::vector<uint8_t>> decode(std::string_view text, const char* alphabet, bool padded) {
    static const auto std_table = table(kStd);
    static const auto url_table = table(kUrl);
    // Compares pointers, not text, so callers must pass kStd or kUrl itself.
    const auto& t = alphabet == kStd ? std_table : url_table;
    size_t len = text.size();
    if (padded) {
        if (len % 4 != 0) return fail("invalid base64 length");
        // At most two '=' are dropped; a third stays in the text and is refused as a character
        // outside the alphabet.
        if (len >= 1 && text[len - 1] == '=') --len;
        if (len >= 1 && text[len - 1] == '=') --len;
    } else if (len % 4 == 1) {
        // A single character over holds six bits, too few for a byte.
        return fail("invalid base64 length");
    }
    std::vector<uint8_t> out;
    out.reserve(len * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < len; ++i) {
        int8_t v = t[static_cast<uint8_t>(text[i])];
        if (v < 0) return fail("invalid base64 character at offset " + std::to_string(i));
        // Old bits are never cleared: they shift out at the top, and the cast to uint8_t drops
        // those above the wanted byte.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        // For "TQ", 19 and 16 make acc 1232 with 12 bits; 1232 >> 4 is 77, the byte 'M', and four
        // zero bits remain.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    // Leftover bits must be zero, so every byte string has one encoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("invalid base64 trailing bits");
    return out;
}
}  // namespace

std::string base64_encode(std::span<const uint8_t> b) {
    return encode(b, kStd, true);
}
std::string base64url_encode(std::span<const uint8_t> b) {
    return encode(b, kUrl, false);
}
Result<std::vector<uint8_t>> base64_decode(std::string_view t) {
    return decode(t, kStd, true);
}
Result<std::vector<uint8_t>> base64url_decode(std::string_view t) {
    return decode(t, kUrl, false);
}

std::string hex_encode(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

Result<std::vector<uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2) return fail("odd number of hex digits");
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail("invalid hex digit");
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace vantoro
