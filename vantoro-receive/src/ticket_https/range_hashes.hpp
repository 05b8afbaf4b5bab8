#pragma once
// What each piece of a download looked like as it arrived: the BLAKE3 hash
// of the bytes written for it, kept in the file's resume record beside the
// ranges, so a part file changed between two runs (or while one ran) is
// caught before the file is moved into place, and the pieces that differ are
// fetched again.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blake3.h"
#include "vantoro/engine/engine.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::receive {

struct PieceHash {
    uint64_t start = 0;
    uint64_t end = 0;  // exclusive
    std::array<uint8_t, 32> digest{};
};

// BLAKE3 over the bytes of one piece, fed as they are written.
class PieceHasher {
  public:
    PieceHasher() { blake3_hasher_init(&state_); }
    void update(std::span<const uint8_t> bytes) {
        blake3_hasher_update(&state_, bytes.data(), bytes.size());
    }
    std::array<uint8_t, 32> finish() const {
        std::array<uint8_t, 32> out{};
        blake3_hasher_finalize(&state_, out.data(), out.size());
        return out;
    }

  private:
    blake3_hasher state_;
};

// `record` (a resume record as JSON text) with the hashes added under
// "hashes", as [[start,end,"hex"],…].
std::string with_piece_hashes(std::string record, const std::vector<PieceHash>& hashes);

// The hashes a resume record holds that lie wholly inside `held`; none when
// the record has none or holds them in another form.
std::vector<PieceHash> read_piece_hashes(std::string_view record, const engine::RangeList& held);

// The pieces whose bytes in `part` no longer hash as they did when they
// arrived.
Result<std::vector<PieceHash>> changed_pieces(const engine::platform::File& part,
                                              const std::vector<PieceHash>& hashes);

}  // namespace vantoro::receive
