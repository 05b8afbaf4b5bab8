/*
 * Finds where chunks end by first listing candidate positions on several threads, then walking the
 * chunks on the calling thread to choose among them. The walk state and the last bytes seen
 * outlive each call, so a chunk may span calls. Calls must therefore pass the file's bytes in
 * order, one call at a time.
 */
#include "delta/cut_scan.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "vantoro/util/thread.hpp"

namespace vantoro::engine::delta {

// The number after each pair of lines is the index of the first of its eight values. The header's
// extern declaration gives this const array external linkage, so it must stay included here.
const uint32_t GEAR[256] = {
    0xF6F7F43E, 0x3438B8A5, 0x9BA9295C, 0xE2C00712,
    0x6567F35A, 0xB871F479, 0x9D5725A2, 0x37A2BAB3,  // 0
    0x6A981F3B, 0xD999CB51, 0x0E2CC62A, 0xA3A8DEFA,
    0x29FB044B, 0x946A2528, 0x2DA3C097, 0xE20028FF,  // 8
    0xFB70CC56, 0x5046329A, 0x8554B569, 0x5ECE9BD5,
    0xFA352084, 0x3906C347, 0x439E9D4B, 0x51E65690,  // 16
    0x499E71DB, 0x3CBD6931, 0x77471B06, 0x03755199,
    0x4C54FBB4, 0xDA485041, 0xFE07FA1E, 0xB0B91920,  // 24
    0x71D50CDA, 0x33F2327F, 0x716391BB, 0xCA1B5E3E,
    0xC1D0D2E2, 0xCD567B8F, 0x938155B6, 0x6049C921,  // 32
    0x6910885C, 0x1344F6C9, 0x351788BB, 0xE2D235F4,
    0x866D0E1F, 0xE143BCC8, 0xC6D23D50, 0xDE0532F0,  // 40
    0x26C7D310, 0x9312ED05, 0xF939842E, 0x6942379C,
    0xBED4CC6B, 0xD09EAAF9, 0xC4CF9A03, 0xEDEEAE21,  // 48
    0xA051B16A, 0xDBB34573, 0x7A7BEAC9, 0x829CBC7E,
    0x8BD4E3B6, 0xB0336DD7, 0xCBE342A3, 0x31AD55B1,  // 56
    0x69641C4D, 0x64620B3E, 0xC9921468, 0x2963B7ED,
    0x78D0056F, 0x0BD7607D, 0x0ED190E2, 0x33CE4C7A,  // 64
    0x244D6A9C, 0x5D009003, 0x20A1303F, 0x0B3B1126,
    0xAFAE8B4B, 0x70E49AC4, 0x7A3CF187, 0x22236AF2,  // 72
    0x471D2636, 0x7BC9989B, 0x3EA2DD3E, 0xC0929775,
    0x84097EF9, 0xB0171DD6, 0x959D0E76, 0xAD33A0F6,  // 80
    0x3B8DF6A3, 0x5333DB60, 0x99569876, 0x04E8606E,
    0x30FD71F0, 0x3FF7D083, 0x13099EEB, 0x3CCEB892,  // 88
    0x30BDDE51, 0x4FEB4C76, 0xD7F6FF51, 0xEF174102,
    0xB57948D0, 0x479C083D, 0x00D15256, 0x5138C2E3,  // 96
    0x4DB5F90D, 0xA8B41D09, 0x9A3819F2, 0x4732885E,
    0x967EAAE2, 0x0B33539A, 0xBF01610F, 0x431D4197,  // 104
    0x09CB17EE, 0xABA2EBBF, 0x5D770227, 0xF28F4CA7,
    0x3333B0DC, 0xCF62B9A7, 0x0116F697, 0x193ED28D,  // 112
    0xDE717C46, 0x684734FC, 0xB44F73F2, 0x2E0C3FD5,
    0x02BB9B28, 0xC73FD263, 0x18D85D5C, 0x2B377848,  // 120
    0x40C2E639, 0xAA595683, 0x7712E470, 0xC8005DA4,
    0xDE90E9CF, 0xF90292A8, 0x33AA44E0, 0xA1925181,  // 128
    0xA9ED89F5, 0x068135DB, 0xF73C335E, 0x290870D3,
    0xDF0538B2, 0xA82ADB74, 0x813D2800, 0xBD8AA68E,  // 136
    0x7B91B1F8, 0xA90EFB00, 0x76B27009, 0x38363589,
    0xD4E34C22, 0x78D11041, 0x213A77CB, 0x70920E0C,  // 144
    0xEC8525F0, 0xE65B15B9, 0x7434997D, 0xB2612C74,
    0x0C67B490, 0xAB3824AE, 0x74CE5EA4, 0x201E25C9,  // 152
    0x98D48B4E, 0xEE456B93, 0xBB9A14F0, 0xD77B32C5,
    0x21496AF7, 0x065C36E9, 0x555A371F, 0x5E8EF876,  // 160
    0xFD1E86E9, 0xE7258DB0, 0x41533935, 0x168EF282,
    0x31D23C0F, 0x88733EF2, 0xDEB77955, 0xF74EE632,  // 168
    0x45B848B9, 0xC8092F49, 0x6112392B, 0x9BBDE34B,
    0xCEDAB570, 0xFD15FB57, 0x16E17A96, 0x0C1C1BC5,  // 176
    0xDC4B86B9, 0x3EBA9CCD, 0x5F0F15EA, 0x0AFF4B0F,
    0x1D2415CB, 0xDE1D5BD1, 0x431DCAFC, 0x5B210F79,  // 184
    0x110F102A, 0xD2CCC35F, 0xF1DB56A3, 0x863CBD4E,
    0x17672C62, 0x3564329F, 0xACC213A7, 0xE2821436,  // 192
    0x86FBDA5F, 0x7F52D25F, 0x2C30DC92, 0xF1B6DE8E,
    0x369366A5, 0x23710B7B, 0xB88915EF, 0x018AB1FD,  // 200
    0xB911CD2A, 0x1E5BE3AA, 0xDE1F00E7, 0xEE72E382,
    0x4E3B2DC3, 0x3B945FB8, 0x8E28C4A3, 0x838C02CC,  // 208
    0x5DECFFFC, 0x81AFCF35, 0xFA9A006C, 0x58A0FE07,
    0x14C0F07E, 0x3F72FD8D, 0x1CB9178F, 0x3AA85F4A,  // 216
    0x30D9E076, 0x462BFE49, 0x9EAB90B7, 0xB671B05E,
    0x8B76E80C, 0x57172CB9, 0x25A836A0, 0xF95135F4,  // 224
    0x5C772E11, 0xB83501A9, 0x3E02A718, 0xA4240A15,
    0x528C2A1A, 0x8494DE44, 0xF08C6B3D, 0x5DB392EF,  // 232
    0x5350B91E, 0x1FB20F28, 0xAD1936F9, 0x91AAA570,
    0x43267156, 0x0AF0BDDD, 0x63CF834F, 0xBD45FC74,  // 240
    0x8122DA5E, 0x0B31A83C, 0x3A45EC8D, 0x491AA160,
    0x6D0958CE, 0x2B880539, 0x147DC842, 0xAA55F91F,  // 248
};

// The target must be a power of two, as k is its exponent, and 4 * target must fit 32 bits. For
// 65,536, k is 16: the early mask has 17 bits (one hash in 131,072) and the late mask 15 (one in
// 32,768). The late bits are part of the early ones, so a search by the late mask finds the early
// hits too.
CutScanner::CutScanner(uint32_t target) : target_(target), skip_(target / 4), limit_(4 * target) {
    const int k = std::countr_zero(target);
    early_mask_ = ~((uint32_t{1} << (31 - k)) - 1);  // top k + 1 bits
    late_mask_ = ~((uint32_t{1} << (33 - k)) - 1);   // top k - 1 bits
}

namespace {

// Below this many bytes a scan is not worth sharing between threads.
constexpr size_t kMinBytesPerThread = 1 << 20;
// A chunk's hash equals the hash over the last 32 bytes once this many bytes
// of it have been hashed; before that it is computed exactly.
constexpr uint32_t kWindow = 32;

}  // namespace

// Runs on several threads at once: it only reads the scanner and writes to its own `out`, so the
// tail must not change until the threads have been joined.
void CutScanner::find_candidates(std::span<const uint8_t> bytes, size_t begin, size_t end,
                                 std::vector<Candidate>& out) const {
    // Warm the hash up on the 31 bytes before `begin`, taken from earlier
    // calls where this call's bytes do not reach back far enough.
    uint32_t h = 0;
    // With begin at 10 and a full tail, 10 bytes come from this call and the last 21 from the
    // tail. At the start of the file there are fewer, which does no harm: scan() uses candidates
    // only after a chunk's skipped part and 31 hashed bytes.
    const size_t own = std::min<size_t>(begin, kWindow - 1);
    const size_t from_tail = std::min(tail_len_, kWindow - 1 - own);
    for (size_t i = tail_len_ - from_tail; i < tail_len_; ++i) h = 2 * h + GEAR[tail_[i]];
    for (size_t i = begin - own; i < begin; ++i) h = 2 * h + GEAR[bytes[i]];

    const uint8_t* p = bytes.data();
    const uint32_t late = late_mask_;
    const uint32_t early = early_mask_;
    for (size_t i = begin; i < end; ++i) {
        h = 2 * h + GEAR[p[i]];
        if ((h & late) == 0) [[unlikely]]
            out.push_back({i, (h & early) == 0});
    }
}

void CutScanner::scan(std::span<const uint8_t> bytes, std::vector<size_t>& cuts, size_t threads) {
    const size_t n = bytes.size();
    if (n == 0) return;

    // Step one: every place where the rolling hash meets the late threshold,
    // found over slices of the bytes on up to `threads` threads.
    threads = std::clamp<size_t>(std::min(threads, n / kMinBytesPerThread), 1, 64);
    // One list per slice, sized before any thread starts, so the pointers stay valid and no lock
    // is needed. Slices follow one another, so reading the lists in turn gives ascending offsets.
    std::vector<std::vector<Candidate>> found(threads);
    {
        // Rounded up so that the slices cover every byte. For 3,145,729 bytes on 3 threads the
        // share is 1,048,577, and the last slice is clipped to end at n.
        const size_t share = (n + threads - 1) / threads;
        std::vector<JoinHandle<void>> workers;
        for (size_t t = 1; t < threads; ++t) {
            const size_t b = std::min(n, t * share), e = std::min(n, (t + 1) * share);
            auto w = spawn_named(
                "", [this, bytes, b, e, out = &found[t]] { find_candidates(bytes, b, e, *out); });
            // When a thread cannot be started, its slice is scanned here instead; the candidates
            // are the same, only later.
            if (w)
                workers.push_back(std::move(*w));
            else
                find_candidates(bytes, b, e, found[t]);
        }
        find_candidates(bytes, 0, std::min(n, share), found[0]);
        for (auto& w : workers)
            if (!w.join("cut scanning thread failed")) std::abort();
    }

    // Step two: walk the chunks, hashing exactly only the first 31 bytes of
    // each and taking the cut from the candidates after that.
    const uint8_t* p = bytes.data();
    // From here on `pos` is the next byte to look at and `len` the length of the open chunk before
    // it.
    size_t pos = 0;
    size_t seg = 0, idx = 0;  // cursor into the candidates
    uint32_t h = h_;
    uint64_t len = len_;
    while (pos < n) {
        // Skipped bytes leave `h` at zero. The skip may run out of bytes and go on in the next
        // call, as `len` is kept.
        if (len < skip_) {
            const size_t step = static_cast<size_t>(std::min<uint64_t>(skip_ - len, n - pos));
            len += step;
            pos += step;
            continue;
        }
        if (len - skip_ < kWindow - 1) {
            // The chunk's own hash still differs from the rolling one.
            const size_t count =
                static_cast<size_t>(std::min<uint64_t>(skip_ + kWindow - 1 - len, n - pos));
            const size_t end = pos + count;
            bool cut = false;
            for (; pos < end; ++pos) {
                h = 2 * h + GEAR[p[pos]];
                ++len;
                // A chunk this short is below the target: the early threshold.
                if ((h & early_mask_) == 0) {
                    cut = true;
                    // Cuts are offsets just after the chunk's last byte, so step past the byte
                    // that met the threshold.
                    ++pos;
                    break;
                }
            }
            if (cut) {
                cuts.push_back(pos);
                h = 0;
                len = 0;
            }
            // Either a new chunk begins, the bytes have run out, or 31 bytes are hashed and the
            // candidates take over.
            continue;
        }
        // The byte at `at` brings the chunk to length len + (at - pos) + 1.
        const uint64_t forced_at = pos + (limit_ - len) - 1;
        // SIZE_MAX means that no cut has been found in these bytes. `len` is below the limit here
        // because reaching it always cuts, so the subtraction above cannot wrap.
        size_t cut_at = SIZE_MAX;
        // The cursor never moves back, since `pos` only grows; the whole walk passes over each
        // candidate at most once.
        while (seg < found.size()) {
            if (idx >= found[seg].size()) {
                ++seg;
                idx = 0;
                continue;
            }
            const Candidate& c = found[seg][idx];
            // These lie in an earlier chunk or in the part of this one that was skipped or hashed
            // exactly.
            if (c.at < pos) {
                ++idx;
                continue;
            }
            // Beyond the forced cut, so it is left under the cursor for a later chunk.
            if (c.at > forced_at) break;
            // With a target of 65,536, a candidate that is not early is passed over at length
            // 65,535 but cuts at 65,536.
            const uint64_t at_len = len + (c.at - pos) + 1;
            if (at_len >= target_ || c.early) {
                cut_at = c.at;
                break;
            }
            // Can be dropped for good: this chunk's cut comes later, so no following chunk
            // contains the byte.
            ++idx;
        }
        // With a limit of 262,144 and 262,140 bytes already in the chunk at pos 0, the forced cut
        // is at offset 3, if the bytes reach that far.
        if (cut_at == SIZE_MAX && forced_at < n) cut_at = static_cast<size_t>(forced_at);
        // The rest of the bytes joins the open chunk, which the next call carries on.
        if (cut_at == SIZE_MAX) {
            len += n - pos;
            pos = n;
            break;
        }
        pos = cut_at + 1;
        cuts.push_back(pos);
        h = 0;
        len = 0;
    }
    // The saved hash matters only if the call stopped within the first 31 hashed bytes of a chunk;
    // later the tail takes its place.
    h_ = h;
    len_ = len;

    // Keep the last 31 bytes seen for the next call's rolling hash.
    if (n >= kWindow - 1) {
        std::memcpy(tail_, p + n - (kWindow - 1), kWindow - 1);
        tail_len_ = kWindow - 1;
    } else {
        // For 10 new bytes and a full tail, the newest 21 old bytes move to the front and the 10
        // go after them. The ranges can overlap, hence memmove.
        const size_t keep = std::min(tail_len_, kWindow - 1 - n);
        std::memmove(tail_, tail_ + tail_len_ - keep, keep);
        std::memcpy(tail_ + keep, p, n);
        tail_len_ = keep + n;
    }
}

}  // namespace vantoro::engine::delta
