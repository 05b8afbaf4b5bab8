/*
 * Checks the text and debug form of a failed-check error and that it stays recognisable under
 * added context.
 */
#include <gtest/gtest.h>

#include "util/check_failed.hpp"

using namespace vantoro;
using namespace vantoro::engine;

// Recognition does not go by wording: a plain Error with identical text must be refused.
TEST(CheckFailed, ShownAsItsTextWithItsOwnDebugForm) {
    const std::string text = "the file check failed: the receiver's BLAKE3 hash differs from ours";
    Error e = CheckFailed(text);
    EXPECT_EQ(e.to_string(), text);
    EXPECT_EQ(e.debug(), "Error(CheckFailed(\"" + text + "\"))");
    EXPECT_TRUE(is_check_failed(e));
    EXPECT_TRUE(is_check_failed(Error(e).context("send")));
    EXPECT_FALSE(is_check_failed(Error(text)));
    EXPECT_EQ(CheckFailed("say \"hi\"\n").debug(), "Error(CheckFailed(\"say \\\"hi\\\"\\n\"))");
}
