#pragma once
// The table in which a stream sender gathers what each of its per-stream
// threads returned, in stream order.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace vantoro::engine {

template <typename T>
using StreamSlots = std::vector<std::optional<T>>;

template <typename T>
StreamSlots<T> new_stream_slots(size_t n) {
    return StreamSlots<T>(n);
}

// Appends every slot's content to `out` in slot order. Every slot is filled
// by then (a thread that ended abnormally has already failed the send), so
// an empty slot is a fault of the program and stops it.
template <typename T>
void collect_stream_slots(std::vector<T>& out, StreamSlots<T>& slots) {
    for (auto& slot : slots) {
        if (!slot) {
            std::fputs("stream slot left empty\n", stderr);
            std::abort();
        }
        out.push_back(std::move(*slot));
    }
}

}  // namespace vantoro::engine
