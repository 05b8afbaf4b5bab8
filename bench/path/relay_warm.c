// Preloaded into the path relay: its packet rings (one large zeroed
// allocation per direction, hundreds of megabytes on a long fast path) come
// from huge pages that are touched before the relay reports ready.
//
// Without it the relay takes a page fault for every new slot until its ring
// has wrapped once. On a virtual machine a first touch is costly, and on a
// 1 Gbit/s, 100 ms path the relay carried half the rate for the first 9 s of
// every run: the run measured the relay, not the path.
//
// Build: cc -O2 -shared -fPIC -o relay_warm.so relay_warm.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>

typedef void* (*calloc_fn)(size_t, size_t);

enum { kLarge = 64 << 20, kPage = 4096 };

void* calloc(size_t n, size_t size) {
    static calloc_fn next;
    if (!next) next = (calloc_fn)dlsym(RTLD_NEXT, "calloc");
    size_t bytes = n * size;
    if (size != 0 && bytes / size == n && bytes >= (size_t)kLarge) {
        void* p = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            madvise(p, bytes, MADV_HUGEPAGE);
            for (size_t i = 0; i < bytes; i += kPage) ((volatile char*)p)[i] = 0;
            return p;  // never freed: the relay keeps its rings until it exits
        }
    }
    return next(n, size);
}
