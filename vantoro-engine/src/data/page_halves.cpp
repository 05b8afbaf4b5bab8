/*
 * Shares each large page between two buffers. Taking a half reuses a free one or maps a new page;
 * giving it back finds the page from the address alone and unmaps it once both halves are free.
 * One process-wide list under one mutex holds the pages.
 */
#include "vantoro/engine/data/page_halves.hpp"

#include <cstring>
#include <mutex>
#include <vector>

namespace vantoro::engine {

namespace {

struct LargePage {
    uint8_t* base = nullptr;
    uint8_t used = 0;   // bit i: half i is given out
    uint8_t dirty = 0;  // bit i: half i was given out before and may hold bytes
};

struct PageHalves {
    std::mutex mu;
    std::vector<LargePage> pages;
};

// Never destroyed: buffers may still be given back while the process exits.
PageHalves& page_halves() {
    static PageHalves* halves = new PageHalves;
    return *halves;
}

}  // namespace

uint8_t* take_page_half(size_t len, bool zeroed) {
    if (len == 0 || len > kPageHalfBytes) return nullptr;
    PageHalves& h = page_halves();
    uint8_t* data = nullptr;
    bool dirty = false;
    {
        std::lock_guard lk(h.mu);
        for (LargePage& p : h.pages) {
            if (p.used == 3) continue;
            // With used at 1 the upper half is free, with used at 2 the lower one.
            const int i = (p.used & 1) ? 1 : 0;
            p.used |= static_cast<uint8_t>(1 << i);
            // Read before the bit is set below, or a first use would look dirty.
            dirty = (p.dirty >> i) & 1;
            p.dirty |= static_cast<uint8_t>(1 << i);
            data = p.base + i * kPageHalfBytes;
            break;
        }
        if (!data) {
            void* fresh = platform::map_large_pages(platform::kLargePageBytes);
            if (!fresh) return nullptr;
            data = static_cast<uint8_t*>(fresh);
            h.pages.push_back({data, 1, 1});
        }
    }
    // Clears only len bytes; the rest of the half may keep old contents.
    if (dirty && zeroed) std::memset(data, 0, len);
    return data;
}

bool give_back_page_half(void* data) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(data);
    // Needs pages aligned to their own size: if that were 2 MiB, 0x40300000 would round down to
    // 0x40200000, making it half 1.
    auto* base = reinterpret_cast<uint8_t*>(at & ~(uintptr_t{platform::kLargePageBytes} - 1));
    const int i = static_cast<uint8_t*>(data) == base ? 0 : 1;
    PageHalves& h = page_halves();
    std::lock_guard lk(h.mu);
    for (size_t k = 0; k < h.pages.size(); ++k) {
        LargePage& p = h.pages[k];
        if (p.base != base) continue;
        p.used &= static_cast<uint8_t>(~(1 << i));
        if (p.used == 0) {
            platform::unmap_large_pages(p.base, platform::kLargePageBytes);
            // The order of pages does not matter, so the last one fills the gap.
            h.pages[k] = h.pages.back();
            h.pages.pop_back();
        }
        return true;
    }
    return false;
}

}  // namespace vantoro::engine
