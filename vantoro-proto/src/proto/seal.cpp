#include "vantoro/proto/seal.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "fatal.hpp"
#include "vantoro/proto/packet_header.hpp"

namespace vantoro::proto {
namespace {

EVP_CIPHER* aes_256_gcm() {
    static EVP_CIPHER* cipher = [] {
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        if (!c) detail::fatal("bad key length");
        return c;
    }();
    return cipher;
}

// The cipher contexts of one thread, each prepared for one key. A lane thread
// seals with one set of keys and opens with another, and an epoch change
// briefly needs two sets per direction, so four slots cover a lane without
// setting a key up again; the least recently used slot takes a new key.
class ThreadContexts {
  public:
    ~ThreadContexts() {
        for (auto& s : slots_) EVP_CIPHER_CTX_free(s.ctx);
    }

    struct Prepared {
        EVP_CIPHER_CTX* ctx;
        // The direction the context last started a packet in, or -1.
        int& last_direction;
    };

    Prepared prepared(const PacketKeys& keys) {
        ++clock_;
        Slot* victim = &slots_[0];
        for (auto& s : slots_) {
            if (s.ctx && s.key_id == keys.id()) {
                s.last_use = clock_;
                return {s.ctx, s.last_direction};
            }
            if (s.last_use < victim->last_use) victim = &s;
        }
        if (!victim->ctx) {
            victim->ctx = EVP_CIPHER_CTX_new();
            if (!victim->ctx) detail::fatal("bad key length");
        }
        if (EVP_CipherInit_ex2(victim->ctx, aes_256_gcm(), keys.key().data(), nullptr, 1,
                               nullptr) != 1)
            detail::fatal("bad key length");
        victim->key_id = keys.id();
        victim->last_use = clock_;
        victim->last_direction = -1;
        return {victim->ctx, victim->last_direction};
    }

  private:
    struct Slot {
        EVP_CIPHER_CTX* ctx = nullptr;
        uint64_t key_id = 0;
        uint64_t last_use = 0;
        int last_direction = -1;
    };
    Slot slots_[4];
    uint64_t clock_ = 0;
};

ThreadContexts::Prepared context_for(const PacketKeys& keys) {
    thread_local ThreadContexts contexts;
    return contexts.prepared(keys);
}

// The tag goes straight through the cipher's parameters: the control call
// would translate its number into the same parameter on every packet.
bool tag_param(EVP_CIPHER_CTX* ctx, uint8_t* tag) {
    OSSL_PARAM params[2] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagLen),
        OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_get_params(ctx, params) == 1;
}

// Starts a packet on a context prepared for its key. The nonce goes in as the
// whole fixed IV (a length of all ones asks for all of it) rather than as the
// start's IV argument: that argument makes the cipher ask the context for its
// IV length through a parameter query on every packet. An opening passes the
// tag to check in the same call. A context that started its last packet in
// the same direction only needs the new nonce: a fresh nonce begins a new
// message, and the full start would check and set again what it already holds.
// A library that refuses the whole fixed IV is given the nonce as the IV
// argument from then on.
bool start_packet(const ThreadContexts::Prepared& c, std::array<uint8_t, 12>& nonce, int enc,
                  uint8_t* tag_to_check) {
    static std::atomic<bool> whole_iv_taken{true};
    OSSL_PARAM tag[2] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag_to_check, kTagLen),
        OSSL_PARAM_construct_end()};
    const bool whole_iv = whole_iv_taken.load(std::memory_order_relaxed);
    const bool same_direction = c.last_direction == enc;
    c.last_direction = -1;
    if (whole_iv) {
        OSSL_PARAM params[3] = {
            OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nonce.data(),
                                              static_cast<size_t>(-1)),
            tag_to_check ? tag[0] : OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
        if (same_direction
                ? EVP_CIPHER_CTX_set_params(c.ctx, params) == 1
                : EVP_CipherInit_ex2(c.ctx, nullptr, nullptr, nullptr, enc, params) == 1) {
            c.last_direction = enc;
            return true;
        }
        ERR_clear_error();
        whole_iv_taken.store(false, std::memory_order_relaxed);
    }
    return EVP_CipherInit_ex2(c.ctx, nullptr, nullptr, nonce.data(), enc, nullptr) == 1 &&
           (!tag_to_check || EVP_CIPHER_CTX_set_params(c.ctx, tag) == 1);
}

}  // namespace

std::array<uint8_t, 12> packet_nonce(const std::array<uint8_t, 12>& iv, uint64_t packet_number) {
    std::array<uint8_t, 12> nonce = iv;
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(packet_number >> (56 - 8 * i));
    return nonce;
}

void seal_packet(const PacketKeys& keys, uint64_t packet_number, std::span<uint8_t> buffer,
                 size_t aad_len) {
    seal_packet_from(keys, packet_number, buffer, aad_len, {});
}

void seal_packet_from(const PacketKeys& keys, uint64_t packet_number, std::span<uint8_t> buffer,
                      size_t aad_len, std::span<const uint8_t> tail) {
    if (buffer.size() < aad_len + kTagLen || buffer.size() > INT_MAX)
        detail::fatal("sealed buffer has no room for its tag");
    const size_t body_len = buffer.size() - aad_len - kTagLen;
    if (tail.size() > body_len) detail::fatal("sealed buffer has no room for its body");
    const size_t head_len = body_len - tail.size();
    uint8_t* body = buffer.data() + aad_len;
    ThreadContexts::Prepared prepared = context_for(keys);
    EVP_CIPHER_CTX* ctx = prepared.ctx;
    auto nonce = packet_nonce(keys.iv(), packet_number);
    int len = 0;
    // The cipher is a stream: the tail goes through a second update straight
    // from where it lives, as if it had been copied behind the head first.
    bool ok =
        start_packet(prepared, nonce, 1, nullptr) &&
        (aad_len == 0 ||
         EVP_CipherUpdate(ctx, nullptr, &len, buffer.data(), static_cast<int>(aad_len)) == 1) &&
        (head_len == 0 ||
         EVP_CipherUpdate(ctx, body, &len, body, static_cast<int>(head_len)) == 1) &&
        (tail.empty() || EVP_CipherUpdate(ctx, body + head_len, &len, tail.data(),
                                          static_cast<int>(tail.size())) == 1) &&
        EVP_CipherFinal_ex(ctx, body + body_len, &len) == 1 && tag_param(ctx, body + body_len);
    if (!ok) detail::fatal("encryption failed");
}

Result<size_t> open_packet(const PacketKeys& keys, uint64_t packet_number,
                           std::span<uint8_t> buffer, size_t aad_len) {
    return open_packet_placed(keys, packet_number, buffer, aad_len, 0, nullptr);
}

Result<size_t> open_packet_placed(const PacketKeys& keys, uint64_t packet_number,
                                  std::span<uint8_t> buffer, size_t aad_len, size_t head_len,
                                  const PlaceRest* place) {
    if (buffer.size() < aad_len + kTagLen) return fail("packet too short");
    if (buffer.size() > INT_MAX) return fail("packet failed the tamper check");
    const size_t body_len = buffer.size() - aad_len - kTagLen;
    uint8_t* body = buffer.data() + aad_len;
    ThreadContexts::Prepared prepared = context_for(keys);
    EVP_CIPHER_CTX* ctx = prepared.ctx;
    auto nonce = packet_nonce(keys.iv(), packet_number);
    int len = 0;
    bool refused = !start_packet(prepared, nonce, 0, body + body_len) ||
                   (aad_len != 0 && EVP_CipherUpdate(ctx, nullptr, &len, buffer.data(),
                                                     static_cast<int>(aad_len)) != 1);
    if (refused) return fail("packet failed the tamper check");
    // The head is opened first, so the caller can read where the rest belongs;
    // the cipher is a stream and goes on with the rest wherever it is put.
    if (!place || head_len > body_len) head_len = 0;
    bool ok =
        head_len == 0 || EVP_CipherUpdate(ctx, body, &len, body, static_cast<int>(head_len)) == 1;
    const size_t rest_len = body_len - head_len;
    std::span<uint8_t> rest(body + head_len, rest_len);
    if (ok && place && head_len != 0) {
        std::span<uint8_t> given = (*place)(std::span<const uint8_t>(body, head_len));
        if (given.size() == rest_len && rest_len != 0) rest = given;
    }
    ok = ok &&
         (rest_len == 0 || EVP_CipherUpdate(ctx, rest.data(), &len, body + head_len,
                                            static_cast<int>(rest_len)) == 1) &&
         EVP_CipherFinal_ex(ctx, body + body_len, &len) == 1;
    if (!ok) {
        // Whatever was decrypted is unauthenticated: leave nothing of it behind.
        std::memset(body, 0, body_len);
        if (!rest.empty()) std::memset(rest.data(), 0, rest.size());
        return fail("packet failed the tamper check");
    }
    return body_len;
}

}  // namespace vantoro::proto
