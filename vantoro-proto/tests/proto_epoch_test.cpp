#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantoro/proto/epoch_keys.hpp"
#include "vantoro/proto/packet_header.hpp"

using namespace vantoro::proto;

namespace {

constexpr uint64_t kEpoch = uint64_t{1} << kEpochShift;  // packets per epoch

SessionMaster master() {
    SessionMaster m;
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 7);
    return m;
}

std::vector<uint8_t> lane_packet(uint64_t pn) {
    std::vector<uint8_t> b(kHeaderLen + 5 + kTagLen, 0);
    encode_header({.pn = pn, .conn_id = 9, .kind = 3, .flags = 1}, b);
    const std::string body = "block";
    std::copy(body.begin(), body.end(), b.begin() + kHeaderLen);
    return b;
}

std::string state(const EpochKeyCache& c) {
    std::string s = "[";
    for (size_t i = 0; i < c.size(); ++i) s += (i ? "," : "") + std::to_string(c.epoch_at(i));
    s += "] h=";
    s += c.highest_opened() ? std::to_string(*c.highest_opened()) : "-";
    return s;
}

}  // namespace

// One receiver cache driven through a sequence of packets from a sender that
// seals every epoch; each step gives the outcome and the cache afterwards.
TEST(EpochKeyCache, OpeningWindowSequence) {
    EpochKeyCache sender(master(), Direction::ClientToServer);
    EpochKeyCache receiver(master(), Direction::ClientToServer);
    struct Step {
        uint64_t pn;
        bool forged;
        const char* outcome;  // "ok" or the error
        const char* after;
    };
    const Step steps[] = {
        {2 * kEpoch, false, "packet number out of range", "[] h=-"},  // epoch 2 before any open
        {2 * kEpoch - 1, true, "packet failed the tamper check", "[] h=-"},
        {2 * kEpoch - 1, false, "ok", "[1] h=1"},  // 0x7F_FFFF: epoch 1 is allowed first
        {5 * kEpoch, false, "packet number out of range", "[1] h=1"},
        {3 * kEpoch, false, "packet number out of range", "[1] h=1"},  // h + 2: one too far
        {2 * kEpoch, false, "ok", "[1,2] h=2"},
        {3 * kEpoch, false, "ok", "[2,3] h=3"},
        {4 * kEpoch, false, "ok", "[3,4] h=4"},
        {5 * kEpoch, false, "ok", "[4,5] h=5"},
        {3 * kEpoch + 1, false, "packet number out of range", "[4,5] h=5"},  // epoch 3
        {4 * kEpoch + 9, false, "ok", "[4,5] h=5"},                          // cached, no change
        {6 * kEpoch + 1, true, "packet failed the tamper check", "[4,5] h=5"},
        {6 * kEpoch + 1, false, "ok", "[5,6] h=6"},  // epoch 4 evicted
        {7 * kEpoch, false, "ok", "[6,7] h=7"},      // epoch 5 evicted
        {6 * kEpoch + 2, false, "ok", "[6,7] h=7"},  // an older cached epoch still opens
    };
    for (const auto& s : steps) {
        auto buf = lane_packet(s.pn);
        seal_with_epoch_key(sender, s.pn, buf);
        if (s.forged) buf[kHeaderLen] ^= 0x80;
        auto r = open_with_epoch_key(receiver, s.pn, buf);
        std::string outcome = r ? "ok" : r.error().to_string();
        EXPECT_EQ(outcome, s.outcome) << "packet " << s.pn;
        EXPECT_EQ(state(receiver), s.after) << "packet " << s.pn;
        if (r) {
            EXPECT_EQ(std::string(buf.begin() + kHeaderLen, buf.begin() + kHeaderLen + 5), "block");
        }
    }
}

TEST(EpochKeyCache, CachedEpochOpensWithoutTheWindowTest) {
    EpochKeyCache sender(master(), Direction::ServerToClient);
    EpochKeyCache receiver(master(), Direction::ServerToClient);
    std::vector<std::vector<uint8_t>> sealed;
    for (uint64_t e : {0, 1}) {
        sealed.push_back(lane_packet(e * kEpoch));
        seal_with_epoch_key(sender, e * kEpoch, sealed.back());
    }
    auto old_packet = sealed[0];
    ASSERT_TRUE(open_with_epoch_key(receiver, 0, sealed[0]));
    ASSERT_TRUE(open_with_epoch_key(receiver, kEpoch, sealed[1]));
    EXPECT_EQ(state(receiver), "[0,1] h=1");
    // Epoch 0 stays cached and opens although the window has moved to 1 +- 1 anyway;
    // the same holds once the highest is far ahead, as long as the entry is kept.
    EXPECT_TRUE(open_with_epoch_key(receiver, 0, old_packet));
}

TEST(EpochKeyCache, SealingKeepsTheTwoNewestEpochs) {
    EpochKeyCache c(master(), Direction::ClientToServer);
    for (uint64_t pn : {uint64_t{0}, kEpoch, 2 * kEpoch}) {
        auto b = lane_packet(pn);
        seal_with_epoch_key(c, pn, b);
    }
    EXPECT_EQ(state(c), "[1,2] h=-");
    // Directions use different keys: a packet sealed c2s does not open as s2c.
    EpochKeyCache other(master(), Direction::ServerToClient);
    auto b = lane_packet(5);
    seal_with_epoch_key(c, 5, b);
    EXPECT_EQ(open_with_epoch_key(other, 5, b).error().to_string(),
              "packet failed the tamper check");
}
