/*
 * Exercises an error as a chain of links, from the outermost context down to the first cause. The
 * tests build chains by propagation through results, by adding context and by attaching causes,
 * then check the printed text and the lookups that search past the outer links.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "vantoro/util/error.hpp"

using vantoro::Error;
using vantoro::Result;

namespace {
Result<int> inner(bool ok) {
    if (!ok) return vantoro::fail_os("open failed", ENOENT);
    return 7;
}
Result<int> outer(bool ok) {
    // On failure the macro returns from outer with the context put in front of inner's error; on
    // success it yields the value, so 7 becomes 8.
    int v = VT_TRY_CTX(inner(ok), "cannot start the transfer");
    return v + 1;
}
}  // namespace

TEST(Error, ChainPrintsOutermostFirstJoinedByColon) {
    auto r = outer(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "cannot start the transfer: open failed: No such file or directory (os error 2)");
    EXPECT_EQ(r.error().message(), "cannot start the transfer");
    // The code sits on the inner link, so the lookup must go past the context.
    EXPECT_EQ(r.error().os_code(), ENOENT);
    EXPECT_EQ(outer(true).value(), 8);
}

TEST(Error, PeerLinkIsFoundAnywhereInTheChain) {
    Error e =
        Error::peer("the receiver refused the file: disk full").context("sending").context("job");
    ASSERT_TRUE(e.has_peer());
    EXPECT_EQ(*e.find_peer(), "the receiver refused the file: disk full");
    EXPECT_EQ(e.to_string(), "job: sending: the receiver refused the file: disk full");
    EXPECT_NE(e.debug().find("PeerError(\"the receiver refused the file: disk full\")"),
              std::string::npos);
    EXPECT_FALSE(Error("plain").context("x").has_peer());
}

TEST(Error, CausedByAppendsInnerChain) {
    // The argument brings its own chain along, which keeps the system error as the last of three
    // links.
    Error e = Error("outer").caused_by(Error("middle").caused_by(Error::os(ENOSPC)));
    EXPECT_EQ(e.to_string(), "outer: middle: No space left on device (os error 28)");
    EXPECT_EQ(e.os_code(), ENOSPC);
}

TEST(Error, DetailRecordsTravelWithTheirLink) {
    struct Refusal {
        int status;
    };
    Error e = Error::with_detail("server said no", Refusal{503}).context("cannot send");
    ASSERT_NE(e.find_detail<Refusal>(), nullptr);
    EXPECT_EQ(e.find_detail<Refusal>()->status, 503);
    // Context goes in front, so links()[0] is "cannot send" and the detail stays with the link at
    // index 1.
    EXPECT_EQ(e.links()[1].get<Refusal>()->status, 503);
    EXPECT_EQ(e.links()[0].get<Refusal>(), nullptr);
    EXPECT_EQ(e.find_detail<int>(), nullptr);
    EXPECT_EQ(e.to_string(), "cannot send: server said no");
}
