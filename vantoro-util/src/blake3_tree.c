#include "vantoro/util/blake3_tree.h"

#include <assert.h>
#include <string.h>

#include "blake3_impl.h"

static void words_to_bytes(const uint32_t cv[8], uint8_t out[32]) {
    for (size_t i = 0; i < 8; ++i) store32(&out[4 * i], cv[i]);
}

static void parent_node(const uint8_t left[32], const uint8_t right[32], uint8_t flags,
                        uint8_t out[32]) {
    uint8_t block[64];
    memcpy(block, left, 32);
    memcpy(block + 32, right, 32);
    uint32_t cv[8];
    memcpy(cv, IV, sizeof cv);
    blake3_compress_in_place(cv, block, 64, 0, (uint8_t)(PARENT | flags));
    words_to_bytes(cv, out);
}

void vt_b3_parent_cv(const uint8_t left[32], const uint8_t right[32], uint8_t out[32]) {
    parent_node(left, right, 0, out);
}

void vt_b3_parent_root(const uint8_t left[32], const uint8_t right[32], uint8_t out[32]) {
    parent_node(left, right, ROOT, out);
}

/* The largest subtree hashed wide in one go: its chunks' CVs fit in 8 KiB. */
enum { kGroupChunks = 256 };

/* Pushes the CV of a completed subtree of `chunks` chunks (a power of two, with
 * as many chunks done before it as a multiple of it) and merges finished
 * subtrees eagerly: the output is never a root, so nothing needs to wait for
 * what follows it. */
static void push_subtree_cv(vt_b3_subtree_hasher* h, const uint8_t cv[32], uint64_t chunks) {
    memcpy(h->stack[h->stack_len++], cv, 32);
    h->chunks_done += chunks;
    uint64_t n = h->chunks_done / chunks;
    while ((n & 1) == 0) {
        uint8_t merged[32];
        parent_node(h->stack[h->stack_len - 2], h->stack[h->stack_len - 1], 0, merged);
        h->stack_len -= 1;
        memcpy(h->stack[h->stack_len - 1], merged, 32);
        n >>= 1;
    }
}

/* The CV of `n` whole chunks (a power of two, at most kGroupChunks) starting at
 * chunk `counter`. The chunks and then each level of parents are hashed many
 * at a time with SIMD: merging parents one by one would cost almost as much
 * as the chunks themselves. */
static void group_cv(const uint8_t* data, size_t n, uint64_t counter, uint8_t out[32]) {
    const uint8_t* inputs[kGroupChunks] = {0};
    uint8_t cvs[kGroupChunks * 32];
    uint8_t parents[kGroupChunks / 2 * 32];
    for (size_t i = 0; i < n; ++i) inputs[i] = data + i * VT_B3_CHUNK_LEN;
    blake3_hash_many(inputs, n, VT_B3_CHUNK_LEN / 64, IV, counter, true, 0, CHUNK_START, CHUNK_END,
                     cvs);
    /* A parent's block is its two children's CVs, which lie side by side. */
    for (; n > 1; n /= 2) {
        for (size_t i = 0; i < n / 2; ++i) inputs[i] = cvs + 64 * i;
        blake3_hash_many(inputs, n / 2, 1, IV, 0, false, PARENT, 0, 0, parents);
        memcpy(cvs, parents, n / 2 * 32);
    }
    memcpy(out, cvs, 32);
}

static void chunk_reset(vt_b3_subtree_hasher* h) {
    memcpy(h->chunk_cv, IV, sizeof h->chunk_cv);
    h->block_len = 0;
    h->blocks_compressed = 0;
    memset(h->block, 0, sizeof h->block);
}

static uint64_t current_counter(const vt_b3_subtree_hasher* h) {
    return h->start_chunk + h->chunks_done;
}

static uint8_t start_flag(const vt_b3_subtree_hasher* h) {
    return h->blocks_compressed == 0 ? CHUNK_START : 0;
}

/* Finishes the chunk in progress (its buffered block is the last). */
static void chunk_output(const vt_b3_subtree_hasher* h, uint8_t out[32]) {
    uint32_t cv[8];
    memcpy(cv, h->chunk_cv, sizeof cv);
    blake3_compress_in_place(cv, h->block, h->block_len, current_counter(h),
                             (uint8_t)(start_flag(h) | CHUNK_END));
    words_to_bytes(cv, out);
}

void vt_b3_subtree_init(vt_b3_subtree_hasher* h, uint64_t chunk_counter) {
    h->start_chunk = chunk_counter;
    h->chunks_done = 0;
    h->total_len = 0;
    h->stack_len = 0;
    chunk_reset(h);
}

/* Bytes already taken into the chunk in progress. */
static size_t chunk_len(const vt_b3_subtree_hasher* h) {
    return (size_t)h->blocks_compressed * 64 + h->block_len;
}

void vt_b3_subtree_update(vt_b3_subtree_hasher* h, const uint8_t* data, size_t len) {
    h->total_len += len;
    while (len > 0) {
        /* At a chunk boundary, whole chunks go in the largest aligned groups. */
        if (chunk_len(h) == 0 && len >= VT_B3_CHUNK_LEN) {
            const uint64_t whole = len / VT_B3_CHUNK_LEN;
            uint64_t g = kGroupChunks;
            while (g > whole || (h->chunks_done & (g - 1)) != 0) g /= 2;
            uint8_t cv[32];
            group_cv(data, (size_t)g, current_counter(h), cv);
            push_subtree_cv(h, cv, g);
            data += g * VT_B3_CHUNK_LEN;
            len -= g * VT_B3_CHUNK_LEN;
            continue;
        }
        /* Fill the chunk in progress one block at a time; a full block waits
         * until more bytes show it is not the last. */
        if (h->block_len == 64) {
            blake3_compress_in_place(h->chunk_cv, h->block, 64, current_counter(h), start_flag(h));
            h->blocks_compressed += 1;
            h->block_len = 0;
            memset(h->block, 0, sizeof h->block);
        }
        size_t want = 64 - h->block_len;
        if (want > len) want = len;
        memcpy(h->block + h->block_len, data, want);
        h->block_len = (uint8_t)(h->block_len + want);
        data += want;
        len -= want;
        /* A chunk is never longer than this, so its last block is known. */
        if (chunk_len(h) == VT_B3_CHUNK_LEN) {
            uint8_t cv[32];
            chunk_output(h, cv);
            push_subtree_cv(h, cv, 1);
            chunk_reset(h);
        }
    }
}

void vt_b3_subtree_finalize_cv(const vt_b3_subtree_hasher* h, uint8_t out[32]) {
    assert(h->total_len > 0);
    uint8_t cv[32];
    if (chunk_len(h) > 0) {
        chunk_output(h, cv);
    } else {
        /* Input ended exactly on a chunk boundary: the last chunk is on the stack. */
        memcpy(cv, h->stack[h->stack_len - 1], 32);
        for (int i = (int)h->stack_len - 2; i >= 0; --i) parent_node(h->stack[i], cv, 0, cv);
        memcpy(out, cv, 32);
        return;
    }
    for (int i = (int)h->stack_len - 1; i >= 0; --i) parent_node(h->stack[i], cv, 0, cv);
    memcpy(out, cv, 32);
}

void vt_b3_subtree_cv(const uint8_t* data, size_t len, uint64_t chunk_counter, uint8_t out[32]) {
    vt_b3_subtree_hasher h;
    vt_b3_subtree_init(&h, chunk_counter);
    vt_b3_subtree_update(&h, data, len);
    vt_b3_subtree_finalize_cv(&h, out);
}

void vt_b3_hash(const uint8_t* data, size_t len, uint8_t out[32]) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data, len);
    blake3_hasher_finalize(&h, out, 32);
}
