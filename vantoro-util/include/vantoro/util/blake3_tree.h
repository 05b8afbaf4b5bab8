/* BLAKE3 subtree operations over the reference implementation's compression
 * function: the chaining value of any subtree of a file's BLAKE3 tree at its
 * true chunk offset, and parent nodes in non-root and root form. These let a
 * file be hashed in pieces, in any order and on many threads, and still give
 * the one BLAKE3 hash of the whole. */
#ifndef VANTORO_BLAKE3_TREE_H
#define VANTORO_BLAKE3_TREE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT_B3_CHUNK_LEN 1024
#define VT_B3_OUT_LEN 32

/* Incremental hasher of one subtree. The bytes fed must be a whole subtree of
 * the file's tree: they start at chunk number `chunk_counter`, and either their
 * length is a power of two number of chunks with the offset a multiple of it,
 * or they run to the end of the file. */
typedef struct {
    uint32_t chunk_cv[8];
    uint8_t block[64];
    uint8_t block_len;
    uint8_t blocks_compressed;
    uint64_t start_chunk; /* chunk number of the subtree's first chunk */
    uint64_t chunks_done; /* complete chunks pushed onto the stack */
    uint64_t total_len;
    uint8_t stack_len;
    uint8_t stack[64][VT_B3_OUT_LEN];
} vt_b3_subtree_hasher;

void vt_b3_subtree_init(vt_b3_subtree_hasher* h, uint64_t chunk_counter);
void vt_b3_subtree_update(vt_b3_subtree_hasher* h, const uint8_t* data, size_t len);
/* The subtree's chaining value, finished as a non-root node. At least one byte
 * must have been fed. */
void vt_b3_subtree_finalize_cv(const vt_b3_subtree_hasher* h, uint8_t out[VT_B3_OUT_LEN]);

/* One-shot form of the above. */
void vt_b3_subtree_cv(const uint8_t* data, size_t len, uint64_t chunk_counter,
                      uint8_t out[VT_B3_OUT_LEN]);

/* Parent node of two chaining values, as a non-root chaining value. */
void vt_b3_parent_cv(const uint8_t left[VT_B3_OUT_LEN], const uint8_t right[VT_B3_OUT_LEN],
                     uint8_t out[VT_B3_OUT_LEN]);
/* Parent node of two chaining values as the root: the file's BLAKE3 hash. */
void vt_b3_parent_root(const uint8_t left[VT_B3_OUT_LEN], const uint8_t right[VT_B3_OUT_LEN],
                       uint8_t out[VT_B3_OUT_LEN]);

/* The plain BLAKE3 hash of a whole input. */
void vt_b3_hash(const uint8_t* data, size_t len, uint8_t out[VT_B3_OUT_LEN]);

#ifdef __cplusplus
}
#endif

#endif
