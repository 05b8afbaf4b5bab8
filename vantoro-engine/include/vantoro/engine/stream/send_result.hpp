#pragma once
// What a stream send leaves behind when it succeeds.

#include <cstdint>
#include <optional>
#include <string>

namespace vantoro::engine {

struct StreamSendResult {
    uint64_t streams = 0;
    uint64_t bytes = 0;          // bytes the receiver holds at the end
    uint64_t resumed_bytes = 0;  // bytes it held when it accepted
    double seconds = 0;
    std::optional<bool> verified{};       // the digest comparison, when one was made
    std::optional<std::string> blake3{};  // this side's digest of the item, hex
};

}  // namespace vantoro::engine
