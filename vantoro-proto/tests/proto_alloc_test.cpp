// The packet layer's steady state allocates nothing: header decoding, and
// sealing and opening through prepared keys and the epoch caches, run once
// per datagram. Every malloc of the calling thread is counted (OpenSSL
// allocates through malloc, not operator new). Sanitizer builds bring their
// own allocator, so the count is only taken in the ordinary build.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "vantoro/proto/epoch_keys.hpp"
#include "vantoro/proto/keys.hpp"
#include "vantoro/proto/packet_header.hpp"
#include "vantoro/proto/seal.hpp"

#include "support/malloc_count.hpp"

using namespace vantoro::proto;

TEST(PacketLayer, SteadyStateDoesNotAllocate) {
#if !VANTORO_COUNT_MALLOC
    GTEST_SKIP() << "allocations are counted in the ordinary build only";
#else
    SessionMaster master{};
    master[0] = 1;
    EpochKeyCache sender(master, Direction::ClientToServer);
    EpochKeyCache receiver(master, Direction::ClientToServer);
    auto keys = hello_reply_keys(master);
    std::vector<uint8_t> buf(1472, 0x5A);

    auto one_round = [&](uint64_t pn) {
        encode_header({.pn = pn, .conn_id = 1, .kind = 3, .flags = 1}, buf);
        bool ok = decode_header(buf).has_value();
        seal_with_epoch_key(sender, pn, buf);
        ok = ok && open_with_epoch_key(receiver, pn, buf).has_value();
        seal_packet(keys, pn, buf, 32);
        ok = ok && open_packet(keys, pn, buf, 32).has_value();
        return ok;
    };
    ASSERT_TRUE(one_round(0));  // warm-up: keys derived, thread contexts prepared

    counting = true;
    bool all_ok = true;
    for (uint64_t pn = 1; pn < 1000; ++pn) all_ok = one_round(pn) && all_ok;
    counting = false;
    EXPECT_TRUE(all_ok);
    EXPECT_EQ(mallocs, 0u);
#endif
}
