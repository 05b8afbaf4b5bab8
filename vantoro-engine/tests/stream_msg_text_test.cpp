/*
 * Compares the debug text of messages with the exact text expected for each, over a table of rows
 * that covers optional, string, list, integer, boolean and floating-point fields.
 */
#include <gtest/gtest.h>

#include "stream/msg_text.hpp"

namespace vantoro::engine {
namespace {

TEST(MsgDebugText, EveryFieldKind) {
    namespace m = proto::msg;
    struct Case {
        proto::Msg msg;
        const char* text;
    };
    const Case cases[] = {
        {m::Close{true, std::nullopt, false}, "Close { ok: true, reason: None, verified: false }"},
        {m::Close{false, std::string("disk \"full\"\n"), true},
         R"(Close { ok: false, reason: Some("disk \"full\"\n"), verified: true })"},
        {m::Offer{1, "a\\b", 1024, 1424, false, std::nullopt, -5, true, false, 0},
         R"(Offer { file_id: 1, name: "a\\b", size: Some(1024), block: 1424, synthetic: false, )"
         R"(mode: None, mtime: Some(-5), resume: true, tree: false, index_len: 0 })"},
        {m::Accept{0, 268435456, {{0, 3}, {7, 9}}},
         "Accept { file_id: 0, max_data: 268435456, have: [(0, 3), (7, 9)] }"},
        {m::Accept{0, 1, {}}, "Accept { file_id: 0, max_data: 1, have: [] }"},
        {m::Done{10, std::nullopt, true, 0, 0.0, 2, 1.5},
         "Done { bytes: 10, blake3: None, committed: true, rcvbuf_drops: 0, cpu_s: 0.0, "
         "stalls: 2, stall_ms: 1.5 }"},
        {m::Done{0, std::string("ab"), false, 0, 1e20, 0, 1.5e-7},
         "Done { bytes: 0, blake3: Some(\"ab\"), committed: false, rcvbuf_drops: 0, cpu_s: 1e20, "
         "stalls: 0, stall_ms: 1.5e-7 }"},
        {m::Error{std::string("bad\x01", 4)}, R"(Error { msg: "bad\u{1}" })"},
        {m::Eof{3, 4}, "Eof { blocks: 3, bytes: 4 }"},
        {m::Checking{7}, "Checking { done: 7 }"},
    };
    // A failed EXPECT does not stop the loop, so one run reports each row that differs.
    for (const auto& c : cases) EXPECT_EQ(msg_debug_text(c.msg), c.text);
}

}  // namespace
}  // namespace vantoro::engine
