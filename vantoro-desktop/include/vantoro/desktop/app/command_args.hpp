#pragma once
// The arguments of one page command, read from the raw JSON text the page
// sent. Each getter reads one key with one type; the first missing or
// mistyped key gives the text the page shows.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/util/json_value.hpp"

namespace vantoro::desktop {

template <typename T>
using ArgResult = std::expected<T, std::string>;

class CommandArgs {
  public:
    // The arguments must be one JSON object; keys no getter asks for are
    // ignored.
    static ArgResult<CommandArgs> parse(std::string_view command, std::string_view json);

    // 0 to 2^64-1, written without fraction or exponent.
    ArgResult<uint64_t> id(std::string_view key) const;
    // 0 to 255.
    ArgResult<uint8_t> small(std::string_view key) const;
    // 0 to 2^32-1.
    ArgResult<uint32_t> limit(std::string_view key) const;
    ArgResult<bool> flag(std::string_view key) const;
    ArgResult<std::string> text(std::string_view key) const;
    ArgResult<std::vector<std::string>> texts(std::string_view key) const;
    ArgResult<std::vector<uint64_t>> ids(std::string_view key) const;

  private:
    template <typename T>
    ArgResult<T> get(std::string_view key) const;

    std::string command_;
    json::Value root_;
};

}  // namespace vantoro::desktop
