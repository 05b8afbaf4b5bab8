#pragma once
// Reading what a worker printed: its outcome line and its progress lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantoro/worker/contract/outcome.hpp"

namespace vantoro::desktop::test_support {

// The lines of standard error that begin "vantoro", in order. The engine's
// status line is redrawn in place after a carriage return and has no line
// feed, so a note may follow it on the same line: each piece between line
// breaks is read from its first "vantoro".
inline std::vector<std::string> vantoro_lines(const std::string& err) {
    std::vector<std::string> out;
    std::string piece;
    auto take = [&] {
        const size_t at = piece.find("vantoro");
        if (at != std::string::npos) out.push_back(piece.substr(at));
        piece.clear();
    };
    for (char c : err) {
        if (c == '\n' || c == '\r')
            take();
        else
            piece += c;
    }
    take();
    return out;
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

// The one outcome line; a failed expectation when there is not exactly one.
inline Outcome outcome_of(const std::string& out) {
    EXPECT_TRUE(!out.empty() && out.back() == '\n' && out.find('\n') == out.size() - 1) << out;
    auto o = read_outcome(out);
    EXPECT_TRUE(o) << out;
    return o ? *o : Outcome{};
}

}  // namespace vantoro::desktop::test_support
