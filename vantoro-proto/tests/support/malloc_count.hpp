#pragma once
// Counts every malloc, calloc and realloc of the calling thread while
// `counting` is set, by replacing the three with wrappers over glibc's own.
// It defines those symbols, so exactly one file of a test program includes
// it. Sanitizer builds bring their own allocator: there the wrappers are left
// out and VANTORO_COUNT_MALLOC is 0, and tests skip the count.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VANTORO_COUNT_MALLOC 0
#else
#define VANTORO_COUNT_MALLOC 1
#endif

#if VANTORO_COUNT_MALLOC
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

namespace {
thread_local bool counting = false;
thread_local size_t mallocs = 0;
}  // namespace

extern "C" {
void* malloc(size_t n) {
    if (counting) ++mallocs;
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
    if (counting) ++mallocs;
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
    if (counting) ++mallocs;
    return __libc_realloc(p, n);
}
}
#endif
