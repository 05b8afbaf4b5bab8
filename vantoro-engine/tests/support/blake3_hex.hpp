#pragma once
// The BLAKE3 digest of a buffer as the lower-case hex text the engine sends.

#include <cstdint>
#include <string>
#include <vector>

#include "vantoro/util/blake3_tree.h"
#include "vantoro/util/encoding.hpp"

namespace vantoro::engine::test_support {

inline std::string blake3_hex(const std::vector<uint8_t>& data) {
    uint8_t out[VT_B3_OUT_LEN];
    vt_b3_hash(data.data(), data.size(), out);
    return hex_encode(out);
}

}  // namespace vantoro::engine::test_support
