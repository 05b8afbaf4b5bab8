/*
 * Derives the session master and the packet keys with HKDF-SHA256. Hello keys come from the secret
 * and the client nonce; the master mixes in the server nonce as well, and then serves directly as
 * the PRK for the hello reply, lane and stream keys. Labels and contexts keep those results apart,
 * so both ends must build them byte for byte alike. The OpenSSL derivation sits in run_hkdf, which
 * stops the process on failure, so no caller handles an error.
 */
#include "vantoro/proto/keys.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "fatal.hpp"
#include "vantoro/proto/constants.hpp"
#include "vantoro/util/byte_order.hpp"

namespace vantoro::proto {
namespace {

// Shared by all threads; relaxed order is enough because only the uniqueness of the number
// matters.
std::atomic<uint64_t> next_key_id{1};

EVP_KDF* hkdf() {
    // Fetched once on first use and kept for the life of the process; the language makes this
    // initialisation thread-safe.
    static EVP_KDF* kdf = [] {
        EVP_KDF* k = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
        if (!k) detail::fatal("key derivation failed");
        return k;
    }();
    return kdf;
}

// One HKDF run in the given mode; `salt` and `info` may be empty.
void run_hkdf(int mode, std::span<const uint8_t> key, std::span<const uint8_t> salt,
              std::span<const uint8_t> info, std::span<uint8_t> out) {
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf());
    if (!ctx) detail::fatal("key derivation failed");
    char digest[] = "SHA256";
    // OpenSSL reads these buffers only; its parameter type is not const.
    auto octets = [](const char* name, std::span<const uint8_t> bytes) {
        return OSSL_PARAM_construct_octet_string(name, const_cast<uint8_t*>(bytes.data()),
                                                 bytes.size());
    };
    // Room for digest, mode, key, salt and info plus the end marker. The entries point at the
    // caller's buffers and at the locals digest and mode, which must stay alive until the derive
    // call.
    OSSL_PARAM params[6];
    size_t n = 0;
    // A size of 0 makes OpenSSL measure the string itself.
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = octets(OSSL_KDF_PARAM_KEY, key);
    // Empty spans are left out, as their data pointer may be null.
    if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
    if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[n] = OSSL_PARAM_construct_end();
    int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) detail::fatal("key derivation failed");
}

std::vector<uint8_t> info_bytes(std::string_view label, std::span<const uint8_t> context,
                                std::string_view suffix) {
    std::vector<uint8_t> info(label.begin(), label.end());
    info.insert(info.end(), context.begin(), context.end());
    info.insert(info.end(), suffix.begin(), suffix.end());
    return info;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// These labels go into the key derivation, so changing one changes the derived keys; stream_keys
// also relies on both being three bytes long.
std::string_view direction_label(Direction d) {
    return d == Direction::ClientToServer ? "c2s" : "s2c";
}

PacketKeys::PacketKeys(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> iv)
    : id_(next_key_id.fetch_add(1, std::memory_order_relaxed)) {
    std::memcpy(key_.data(), key.data(), key_.size());
    std::memcpy(iv_.data(), iv.data(), iv_.size());
}

PacketKeys::~PacketKeys() {
    // Unlike a plain memset on memory about to die, OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(key_.data(), key_.size());
}

Prk hkdf_extract(std::span<const uint8_t> salt, std::span<const uint8_t> input) {
    Prk prk;
    // Extract-only mode accepts no output size but the digest's, 32 bytes for SHA-256.
    run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, input, salt, {}, prk);
    return prk;
}

void hkdf_expand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                 std::span<uint8_t> out) {
    run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out);
}

PacketKeys derive_key_iv(std::span<const uint8_t> prk, std::string_view label,
                         std::span<const uint8_t> context) {
    std::array<uint8_t, 32> key;
    std::array<uint8_t, 12> iv;
    // The info is label, context and suffix without separators: for a lane, "c2s", eight epoch
    // bytes and " key" make 15 bytes. The differing suffixes keep the key and the IV independent.
    hkdf_expand(prk, info_bytes(label, context, " key"), key);
    hkdf_expand(prk, info_bytes(label, context, " iv"), iv);
    PacketKeys keys(key, iv);
    OPENSSL_cleanse(key.data(), key.size());
    return keys;
}

PacketKeys hello_keys(const Secret& secret, const Nonce& client_nonce) {
    Prk prk = hkdf_extract(bytes_of(kHelloSalt), secret);
    PacketKeys keys = derive_key_iv(prk, "hello", client_nonce);
    OPENSSL_cleanse(prk.data(), prk.size());
    return keys;
}

SessionMaster session_master(const Secret& secret, const Nonce& client_nonce,
                             const Nonce& server_nonce) {
    // 32 secret bytes, then 16 of each nonce, client first; swapping the nonces would give another
    // master.
    std::array<uint8_t, 64> input;
    std::memcpy(input.data(), secret.data(), 32);
    std::memcpy(input.data() + 32, client_nonce.data(), 16);
    std::memcpy(input.data() + 48, server_nonce.data(), 16);
    Prk prk = hkdf_extract(bytes_of(kSessionSalt), input);
    SessionMaster master;
    hkdf_expand(prk, bytes_of("master"), master);
    OPENSSL_cleanse(input.data(), input.size());
    OPENSSL_cleanse(prk.data(), prk.size());
    return master;
}

// Needs no context, since both nonces are already mixed into the master.
PacketKeys hello_reply_keys(const SessionMaster& master) {
    return derive_key_iv(master, "hello ok", {});
}

PacketKeys lane_keys(const SessionMaster& master, Direction direction, uint64_t epoch) {
    std::array<uint8_t, 8> context;
    // Fixed-width big-endian, so the info does not depend on the machine: epoch 1 becomes seven
    // zero bytes and a 1.
    put_be(context.data(), epoch, 8);
    return derive_key_iv(master, direction_label(direction), context);
}

PacketKeys stream_keys(const SessionMaster& master, Direction direction, uint16_t stream_index) {
    std::array<uint8_t, 5> context;
    std::memcpy(context.data(), direction_label(direction).data(), 3);
    // Stream 258 puts the bytes 1 and 2 after the direction label, filling the five bytes.
    put_be(context.data() + 3, stream_index, 2);
    return derive_key_iv(master, "stream", context);
}

}  // namespace vantoro::proto
