/*
 * Pins the exact identification and version texts, as they read on Linux with x86_64.
 */
#include <gtest/gtest.h>

#include "vantoro/version/identity.hpp"

TEST(Identity, TextNamesProgramVersionAndPlatform) {
    EXPECT_EQ(vantoro::version::identification_text(), "vantoro-desktop/2.16.0 (linux; x86_64)");
    EXPECT_EQ(vantoro::version::version_line(), "2.16.0 (276674e)");
}
