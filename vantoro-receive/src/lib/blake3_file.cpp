#include "vantoro/receive/blake3_file.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "blake3.h"
#include "vantoro/engine/platform/file.hpp"
#include "vantoro/util/encoding.hpp"

namespace vantoro::receive {

namespace {
constexpr uint64_t kHashBuffer = 16ull << 20;
}

std::optional<std::string> blake3_file_hex(const std::filesystem::path& path,
                                           const HashProgress& progress) {
    auto file = engine::platform::open_for_reading(path);
    if (!file) return std::nullopt;
    auto st = file->stat();
    if (!st) return std::nullopt;
    uint64_t total = static_cast<uint64_t>(st->st_size);
    std::vector<uint8_t> buffer(std::max<uint64_t>(1, std::min(total, kHashBuffer)));

    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    uint64_t done = 0;
    for (;;) {
        // Fill the buffer completely unless the file ends first.
        size_t filled = 0;
        while (filled < buffer.size()) {
            auto n = file->read_at(done + filled, std::span(buffer).subspan(filled));
            if (!n) return std::nullopt;
            if (*n == 0) break;
            filled += *n;
        }
        if (filled == 0) break;
        blake3_hasher_update(&hasher, buffer.data(), filled);
        done += filled;
        if (progress && !progress(done, total)) return std::nullopt;
    }
    std::array<uint8_t, BLAKE3_OUT_LEN> digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return hex_encode(digest);
}

}  // namespace vantoro::receive
