/*
 * Checks wire_secret_of against HMAC-SHA-256 worked out by Python, with proto::kWireSecretKey as
 * the key and the secret as the message.
 */
#include <gtest/gtest.h>

#include "support/scratch.hpp"
#include "vantoro/engine/ticket/wire_secret.hpp"
#include "vantoro/proto/constants.hpp"
#include "vantoro/util/encoding.hpp"

namespace vantoro::engine {
namespace {

// The same HMAC computed by Python's own hmac module.
TEST(WireSecret, MatchesPythonsHmac) {
    const std::string secrets[] = {"ticket-secret-1", "", "xY_-9a\xc3\xbc", std::string(200, 'k')};
    std::string cmd =
        "python3 -c 'import hmac,hashlib,sys\n"
        "for s in sys.argv[2:]: print(hmac.new(sys.argv[1].encode(), "
        "bytes.fromhex(s[1:]), hashlib.sha256).hexdigest())' '" +
        std::string(proto::kWireSecretKey) + "'";
    std::string want;
    for (const auto& secret : secrets) {
        // Hex keeps quotes and non-ASCII bytes away from the shell. The leading x, dropped by
        // s[1:], keeps the empty secret's argument from being empty.
        cmd += " 'x" + hex_encode(as_bytes(secret)) + "'";
        want += hex_encode(wire_secret_of(secret)) + "\n";
    }
    const auto run = test_support::run_command(cmd);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, want);
}

}  // namespace
}  // namespace vantoro::engine
