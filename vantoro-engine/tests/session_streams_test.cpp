// What the sending driver tells the receiver when a send over streams fails.

#include <gtest/gtest.h>

#include <thread>
#include <variant>

#include "stream_link.hpp"
#include "vantoro/engine/session/send_session.hpp"
#include "vantoro/engine/stream/control.hpp"

using namespace vantoro;
using namespace vantoro::engine;
namespace msg = vantoro::proto::msg;

namespace {

// A small item whose start fails or succeeds as the test says.
class ScriptedSource final : public ItemSource {
  public:
    // An empty start_error lets start succeed, so that the failure has to come from the receiver.
    explicit ScriptedSource(std::optional<std::string> start_error)
        : start_error_(std::move(start_error)) {}
    std::optional<uint64_t> size() const override { return 10; }
    std::string name() const override { return "item.bin"; }
    // The failure text holds a full path, as a real read error would.
    Result<void> start(uint64_t) override {
        if (start_error_) return fail(*start_error_);
        return {};
    }
    void skip_ranges(const RangeList&) override {}
    Result<bool> read_at(uint64_t, std::span<uint8_t> out) override {
        std::fill(out.begin(), out.end(), 1);
        return true;
    }
    // Fails on purpose: the test uses a single stream and expects no separate lane readers.
    Result<std::unique_ptr<PositionedReader>> lane_reader() override { return fail("not used"); }
    Result<std::optional<std::string>> finish() override { return std::nullopt; }
    // 420 is 0644 in octal.
    std::optional<uint32_t> mode() const override { return 420; }
    std::optional<int64_t> mtime() const override { return 0; }

  private:
    std::optional<std::string> start_error_;
};

}  // namespace

TEST(SessionStreams, ALocalFailureIsToldToTheReceiverOnceAndItsOwnWordNever) {
    // The first case fails on this side: the caller gets the full path, while the receiver is told
    // only the item's name. In the second the receiver itself refused, so sending its own word
    // back would tell it nothing.
    struct Case {
        std::optional<std::string> start_error;  // the source's own failure
        bool receiver_rejects;
        std::string error;
        std::optional<std::string> told;  // the Error message the receiver gets
    } cases[] = {
        {"cannot read /home/someone/private/item.bin", false,
         "cannot read /home/someone/private/item.bin", "cannot read item.bin"},
        {std::nullopt, true, "receiver: refused: no room", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto link = engine::testing::make_link();
        StreamHalf server_reader = std::move(link.server.reader);
        StreamHalf server_writer = std::move(link.server.writer);
        std::vector<proto::Msg> seen;
        // Plays the receiver until the control stream ends. Apart from the refusal it sends
        // nothing, so the first case fails without waiting for an answer from this side.
        std::thread receiver([&] {
            for (;;) {
                auto m = read_control(server_reader);
                if (!m) return;  // the sender closed the stream
                if (std::holds_alternative<msg::Offer>(*m) && c.receiver_rejects)
                    (void)send_control(server_writer, msg::Reject{"no room"});
                seen.push_back(std::move(*m));
            }
        });
        // The transport takes over the client end and is moved into the send. The stream must be
        // closed when the send ends, or the receiver thread would keep reading and the join would
        // hang.
        StreamsTransport transport;
        transport.streams.push_back(std::move(link.client));
        transport.label = "TCP x1";
        transport.peer = *SocketAddress::parse("192.0.2.7:7001");
        transport.peer_ip = "192.0.2.7";
        ScriptedSource source(c.start_error);
        XferOptions o;
        SessionReport report;
        auto r = send_over_streams(std::move(transport), source, o, report);
        // After the join no other thread touches seen, so it can be read without a lock.
        receiver.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
        std::vector<std::string> errors;
        for (const auto& m : seen)
            if (auto* e = std::get_if<msg::Error>(&m)) errors.push_back(e->msg);
        if (c.told) {
            // Comparing the whole list also proves that the message came exactly once.
            EXPECT_EQ(errors, std::vector<std::string>{*c.told});
        } else {
            EXPECT_TRUE(errors.empty());
        }
        // The report names the protocol and peer although the send failed, and its figures stay
        // empty.
        EXPECT_EQ(report.protocol, "TCP x1");
        EXPECT_EQ(report.protocol_name, "Vantoro (TCP) x1");
        EXPECT_EQ(report.peer, "192.0.2.7:7001");
        EXPECT_EQ(report.bytes, 0u);
        EXPECT_FALSE(report.stream_outcome);
    }
}
