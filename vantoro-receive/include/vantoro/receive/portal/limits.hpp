#pragma once
// The limits a receive portal announces for one send, checked against the
// files chosen, and the byte counts of their sentences. Pure.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/portal/records.hpp"

namespace vantoro::receive {

// One sentence per broken limit, in the order types, count, total size, room
// left; empty when the files fit (always for no files).
std::vector<std::string> limits_text(const SendInfo& send,
                                     std::span<const engine::PlannedFile> files);

// A byte count in decimal units: "999 bytes", "1.5 KB", "12 MB", up to "PB".
std::string size_text(uint64_t bytes);

}  // namespace vantoro::receive
