#pragma once
// What a receive session's item handler takes from the session's options.

namespace vantoro::engine {

struct ItemReceiveFlags {
    bool resume = false;  // continue from what an interrupted receive left
    bool verify = false;  // read the written item back at the end
};

}  // namespace vantoro::engine
