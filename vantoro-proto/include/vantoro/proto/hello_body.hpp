#pragma once
// The JSON record in the reply to a UDP hello. Every field may be absent and
// then takes its default; unknown keys are ignored, a repeated key is an
// error. The positional form is accepted too, with any number of trailing
// fields left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/util/error.hpp"

namespace vantoro::proto {

struct HelloBody {
    std::optional<uint64_t> lanes;
    std::vector<uint32_t> ids;
    std::optional<std::string> client;
    std::vector<std::string> want;
    uint64_t max = 0;
    bool pull = false;
    std::optional<std::string> to;
    std::optional<std::string> error;
    bool put = false;
    std::vector<std::string> feat;  // the far end's feature words

    bool operator==(const HelloBody&) const = default;
};

// Compact JSON, every field written in declaration order.
std::string hello_body_to_json(const HelloBody& body);
// The whole input must be one HelloBody, optionally followed by whitespace.
Result<HelloBody> hello_body_from_json(std::string_view text);

}  // namespace vantoro::proto
