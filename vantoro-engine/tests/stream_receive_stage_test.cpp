/*
 * Plays a scripted sender against receive_stream_stage. The stage runs on its own thread with the
 * client ends of in-process streams, while the test thread writes frames and messages on the
 * server ends and reads the answers from stream 0. A full exchange goes offer, Accept, data frames
 * for the blocks the receiver lacks, an end frame per stream, Eof, Done, then a Close from each
 * side. The tests compare the stage's result, its messages to the sender and the files left on
 * disk. One test runs the real sending stage instead of the script, and one calls the range
 * rounding directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "stream/msg_text.hpp"
#include "stream/receive_totals.hpp"
#include "stream_link.hpp"
#include "support/blake3_hex.hpp"
#include "support/clock_stepping_observer.hpp"
#include "support/scratch.hpp"
#include "vantoro/engine/data/dispatch.hpp"
#include "vantoro/engine/data/file_source.hpp"
#include "vantoro/engine/data/part_file.hpp"
#include "vantoro/engine/data/resume.hpp"
#include "vantoro/engine/session/options.hpp"
#include "vantoro/engine/stream/control.hpp"
#include "vantoro/engine/stream/frame.hpp"
#include "vantoro/engine/stream/receive_stage.hpp"
#include "vantoro/engine/stream/send_stage.hpp"
#include "vantoro/engine/stream/stream_threads.hpp"
#include "vantoro/proto/peer_text.hpp"
#include "vantoro/util/blake3_tree.h"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/time_units.hpp"

namespace vantoro::engine {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;
namespace msg = proto::msg;
using testing::Link;
using testing::make_link;

constexpr uint64_t B = kStreamHaveBlock;

using ts::blake3_hex;

// The scripted sender's moves on the server end of a stream.
bool data_frame(StreamHalf& w, uint64_t offset, std::span<const uint8_t> bytes) {
    // The buffer is kFrameOverhead longer than the payload, which starts at kFrameHeaderLen, so
    // write_frame has room around the payload in the same buffer.
    std::vector<uint8_t> b(bytes.size() + kFrameOverhead);
    // An empty span may hold a null pointer, and memcpy must not be given one even for zero bytes.
    if (!bytes.empty()) std::memcpy(b.data() + kFrameHeaderLen, bytes.data(), bytes.size());
    return write_frame(w, static_cast<uint8_t>(FrameType::Data), offset, b).has_value();
}
// An end frame has no payload. The stream's byte total travels in the argument that holds the
// offset of a data frame.
bool end_frame(StreamHalf& w, uint64_t carried) {
    std::vector<uint8_t> b(kFrameOverhead);
    return write_frame(w, static_cast<uint8_t>(FrameType::End), carried, b).has_value();
}

// The stage running on the client ends of `n` streams, and the server ends
// for the test to play the sender on. Dropping it closes the server ends,
// which ends a stage still waiting, and then waits for the stage.
struct ReceiveStageRun {
    // Gives its value once. After get() the future is no longer valid, which the destructor checks
    // before it waits.
    std::future<StageResult> stage;
    std::vector<Link> links;

    StreamHalf& out(size_t i = 0) { return links[i].server.writer; }
    StreamHalf& in(size_t i = 0) { return links[i].server.reader; }
    bool say(const proto::Msg& m, size_t i = 0) { return send_control(out(i), m).has_value(); }
    // Blocks until a control message arrives on stream 0 or that stream fails, so a test calls it
    // just where the stage owes an answer or has already ended.
    Result<proto::Msg> hear() { return read_control(in()); }
    // Reads the next message as a T. On a read error or another kind it records a test failure and
    // returns a default T, so the scripted exchange goes on; gtest's ASSERT macros cannot be used
    // in a function that returns a value.
    template <typename T>
    T hear_as() {
        auto m = hear();
        if (!m) {
            ADD_FAILURE() << "no message: " << m.error().to_string();
            return {};
        }
        if (!std::holds_alternative<T>(*m)) ADD_FAILURE() << "got " << msg_debug_text(*m);
        return std::holds_alternative<T>(*m) ? std::get<T>(*m) : T{};
    }
    // May run twice on one run, from result() and again from the destructor, so closing a server
    // end has to allow a repeat.
    void close_senders() {
        for (auto& l : links) testing::close_server(l);
    }
    // Waits for the stage first and closes the server ends afterwards. The exchange must therefore
    // have been played to its end, or get() would wait on a stage that still waits for the sender.
    // Tests that want to read stream 0 after the stage has ended call stage.get() themselves.
    StageResult result() {
        auto r = stage.get();
        close_senders();
        return r;
    }
    // The order matters when a test leaves early through an ASSERT: a stage blocked on a read ends
    // only once its peer is closed, so waiting first would hang.
    ~ReceiveStageRun() {
        close_senders();
        if (stage.valid()) stage.wait();
    }
};

// Moves the client half of each link into the stage and leaves the server half in the run. The run
// sits behind a pointer because its own destructor leaves it without a move constructor, and a
// test must have one owner that closes and waits.
std::unique_ptr<ReceiveStageRun> start_stage(size_t n, std::unique_ptr<ItemHandler> handler,
                                             StreamStageSettings settings = {.verify = true}) {
    auto run = std::make_unique<ReceiveStageRun>();
    std::vector<StreamConn> clients;
    for (size_t i = 0; i < n; ++i) {
        run->links.push_back(make_link(static_cast<uint16_t>(i)));
        clients.push_back(std::move(run->links.back().client));
    }
    // The async policy forces a separate thread. A deferred call would start the stage at get(),
    // long after the test had blocked in hear(). The lambda is mutable because it moves its
    // captures on into the stage.
    run->stage = std::async(std::launch::async,
                            [c = std::move(clients), h = std::move(handler), settings]() mutable {
                                return receive_stream_stage(std::move(c), std::move(h), settings);
                            });
    return run;
}

// Resume is on in each test that uses this, so whether blocks are held depends on the files put in
// the folder and on the offer.
XferOptions receive_options() {
    XferOptions o;
    o.verify = true;
    o.resume = true;
    return o;
}

std::unique_ptr<ItemHandler> handler_into(const fs::path& folder) {
    return std::make_unique<ReceivedItemHandler>(receive_options(),
                                                 NamedDestination{folder, "received.bin"});
}

// Leaving out the size stands for a sender that does not know it. The default mtime equals the one
// ResumeSkipsWholeHeldBlocks writes into its resume record, so that record and the offer describe
// the same source.
msg::Offer offer_of(std::optional<uint64_t> size, int64_t mtime = 1'700'000'000) {
    msg::Offer o;
    o.name = "source.bin";
    o.size = size;
    o.block = static_cast<uint32_t>(B);
    o.mtime = mtime;
    return o;
}

// Pairs include both ends: {1, 2} holds blocks 1 and 2, and {3, 3} holds block 3 alone. Byte
// ranges in a RangeList differ, as their end is exclusive.
bool held_block(const msg::Accept& accept, uint64_t block) {
    for (const auto& [first, last] : accept.have)
        if (first <= block && block <= last) return true;
    return false;
}

// What the sender heard from a whole exchange.
struct Heard {
    msg::Accept accept;
    msg::Done done;
    msg::Close close;
    // Payload bytes put on the streams, without the blocks the receiver already held.
    uint64_t sent = 0;
};

// Plays a well-behaved sender: the offer, every block the receiver does not
// hold dealt round the streams, the end frames, Eof, and Close after Done.
Heard send_item(ReceiveStageRun& run, const std::vector<uint8_t>& data, msg::Offer offer,
                bool verified = true) {
    // Expects a run whose stage has not heard anything yet, and uses EXPECT so that a failed step
    // still lets the helper return what it has.
    Heard h;
    EXPECT_TRUE(run.say(offer));
    h.accept = run.hear_as<msg::Accept>();
    const size_t n = run.links.size();
    // Kept per stream, since each end frame states the total of its own stream while Eof states
    // the sum over them.
    std::vector<uint64_t> carried(n, 0);
    size_t next = 0;
    // Runs zero times for an empty item, which then consists of end frames and an Eof of zero
    // bytes.
    for (uint64_t block = 0; block * B < data.size(); ++block) {
        if (held_block(h.accept, block)) continue;
        const uint64_t start = block * B;
        // The last block may be short: an item of 2 * B + 777 bytes gives pieces of B, B and 777
        // bytes.
        const auto piece =
            std::span(data).subspan(start, std::min<uint64_t>(B, data.size() - start));
        EXPECT_TRUE(data_frame(run.out(next), start, piece));
        carried[next] += piece.size();
        h.sent += piece.size();
        next = (next + 1) % n;
    }
    // Streams that carried nothing still get an end frame, with a total of 0, because the receiver
    // counts on one from each stream.
    for (size_t i = 0; i < n; ++i) EXPECT_TRUE(end_frame(run.out(i), carried[i]));
    // The block count rounds up, as at most one block sent is short: 2 * B + 777 bytes make 3
    // blocks, and 0 bytes make 0.
    EXPECT_TRUE(run.say(msg::Eof{(h.sent + B - 1) / B, h.sent}));
    h.done = run.hear_as<msg::Done>();
    // Sent after Done has been read, as a Close before it counts as the sender giving up. The flag
    // passes on whether the sender compared the digests, and it decides between Verified and
    // NotVerified in the stage's result.
    EXPECT_TRUE(run.say(msg::Close{true, std::nullopt, verified}));
    h.close = run.hear_as<msg::Close>();
    return h;
}

// Checks how byte ranges on disk become whole blocks that the sender may skip: a range is rounded
// inwards, since a block held in part has to be sent again, and the list is held to the 40 longest
// ranges.
TEST(StreamReceiveStage, PresentBlocksOfHeldRanges) {
    // 45 disjoint whole-block ranges of 1..45 blocks (lengths permuted): the
    // five shortest fall out and the rest come back in order of start.
    RangeList many;
    PresentBlocks expected;
    for (uint64_t i = 0; i < 45; ++i) {
        // 7 and 45 share no factor, so each length from 1 to 45 turns up once. Starts lie 50
        // blocks apart, so no two ranges touch and none can be merged.
        const uint64_t blocks = 1 + (i * 7) % 45;
        many.push_back({i * 50 * B, (i * 50 + blocks) * B});
        // For i = 1 blocks is 8: the bytes from 50 * B up to 58 * B become the pair 50 to 57.
        // Lengths 6 to 45 remain, which makes 40 pairs.
        if (blocks > 5) {
            expected.have.emplace_back(i * 50, i * 50 + blocks - 1);
            expected.bytes += blocks * B;
        }
    }
    std::swap(many[3], many[30]);  // the sink's order is not relied on
    struct Case {
        const char* what;
        RangeList held;
        uint64_t size;
        std::vector<std::pair<uint64_t, uint64_t>> have;
        uint64_t bytes;
    };
    // In the rounded case the start B / 2 moves up to block 1 and the end 3 * B + 7 moves down to
    // 3 * B, leaving blocks 1 and 2. A short last block counts as whole when the range reaches the
    // item's end: with size 3 * B + 10, block 3 is 10 bytes long. The same range of B - 1 bytes
    // therefore gives nothing in a larger item but block 0 in an item of that size.
    const std::vector<Case> cases = {
        {"nothing held", {}, 5 * B, {}, 0},
        {"less than a block", {{0, B - 1}}, 5 * B, {}, 0},
        {"whole item of one short block", {{0, B - 1}}, B - 1, {{0, 0}}, B - 1},
        {"rounded inwards", {{B / 2, 3 * B + 7}}, 5 * B, {{1, 2}}, 2 * B},
        {"short last block", {{2 * B + 1, 3 * B + 10}}, 3 * B + 10, {{3, 3}}, 10},
        {"many ranges", many, 45 * 50 * B, expected.have, expected.bytes},
    };
    for (const auto& c : cases) {
        const PresentBlocks p = stream_present_blocks(c.held, c.size);
        EXPECT_EQ(p.have, c.have) << c.what;
        EXPECT_EQ(p.bytes, c.bytes) << c.what;
    }
}

TEST(StreamReceiveStage, FileArrivesWholeOverEveryStream) {
    struct Case {
        size_t streams;
        uint64_t size;
        bool verified;
    };
    // 3 streams with one block: two of them carry nothing but their end frame.
    const std::vector<Case> cases = {
        {1, 2 * B + 777, true}, {3, 4 * B + 5, false}, {3, 1000, true}, {2, 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.streams) + " streams, " + std::to_string(c.size) + " bytes");
        ts::ScratchDir dir;
        const auto data = ts::random_bytes(c.size, c.size + c.streams);
        // Its progress and duration are read on the stage's clock.
        auto timing = std::make_shared<ts::ClockSteppingObserver>(3 * kSec);
        // Read before the stage starts, so it can be compared with the start time the observer
        // records.
        const uint64_t start = timing->clock.now_ns();
        auto run = start_stage(c.streams, handler_into(dir.path()),
                               {.verify = true, .observer = timing, .clock = &timing->clock});
        const Heard h = send_item(*run, data, offer_of(c.size), c.verified);
        const StageResult r = run->result();
        ASSERT_TRUE(r.streams) << r.streams.error().to_string();
        EXPECT_EQ(*r.streams, c.streams);
        EXPECT_TRUE(h.accept.have.empty());
        EXPECT_EQ(h.done.bytes, c.size);
        EXPECT_EQ(h.done.blake3, blake3_hex(data));
        // Done goes out before the sender's Close, and the file is put in place after that Close,
        // so it cannot be reported as committed yet.
        EXPECT_FALSE(h.done.committed);
        EXPECT_TRUE(h.close.ok);
        EXPECT_EQ(h.close.verified, c.verified);
        EXPECT_EQ(r.bytes, c.size);
        EXPECT_EQ(r.present_bytes, 0u);
        // Without the sender's confirmation the file is still placed and the run still succeeds;
        // just the state differs.
        EXPECT_EQ(r.state, c.verified ? StageState::Verified : StageState::NotVerified);
        EXPECT_GE(r.seconds, 0.0);
        // Exact equality works because the stage reads the stepped clock, which moves by 3 s
        // between start and finish, and not the real time.
        EXPECT_EQ(r.seconds, 3.0);
        EXPECT_EQ(timing->started_at.load(), start);
        EXPECT_EQ(timing->finished_at.load(), start + 3 * kSec);
        EXPECT_EQ(ts::read_file(dir / "received.bin"), data);
    }
}

TEST(StreamReceiveStage, ResumeSkipsWholeHeldBlocks) {
    struct Case {
        const char* what;
        uint64_t size;
        RangeList held;
        std::vector<std::pair<uint64_t, uint64_t>> have;
        uint64_t present;
    };
    // In the first case block 0 is held in part, block 1 whole, block 2 lacks its first 5 bytes
    // and block 3, the short last one, is whole. So B + 100 bytes count as present, and blocks 0
    // and 2, 2 * B bytes, are sent again.
    const std::vector<Case> cases = {
        {"a whole block, the short last block and a scrap",
         3 * B + 100,
         {{10, 1000}, {B, 2 * B}, {2 * B + 5, 3 * B + 100}},
         {{1, 1}, {3, 3}},
         B + 100},
        {"an item of one short block, all held", B - 1, {{0, B - 1}}, {{0, 0}}, B - 1},
        {"a scrap of a larger item", 2 * B, {{0, B - 1}}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ts::ScratchDir dir;
        const auto data = ts::random_bytes(c.size, c.size);
        // What an interrupted earlier attempt left: the held ranges on disk,
        // zeros elsewhere, and their resume record.
        std::vector<uint8_t> part(c.size, 0);
        // Bytes outside the held ranges stay zero, so a block wrongly reported as held would show
        // up in the digest and in the final file.
        for (const auto& r : c.held)
            std::memcpy(part.data() + r.start, data.data() + r.start, r.len());
        const fs::path part_path = *part_file_path(dir / "received.bin");
        ts::write_file(part_path, part);
        // Size and mtime repeat those of the offer below; the held ranges go in as bytes,
        // unrounded.
        const std::string record =
            resume_state_to_json(ResumeState{1, c.size, 1'700'000'000, c.held});
        ts::write_file(fs::path(part_path.string() + ".resume"),
                       std::vector<uint8_t>(record.begin(), record.end()));

        auto run = start_stage(2, handler_into(dir.path()));
        msg::Offer offer = offer_of(c.size);
        offer.resume = true;
        const Heard h = send_item(*run, data, offer);
        const StageResult r = run->result();
        ASSERT_TRUE(r.streams) << r.streams.error().to_string();
        EXPECT_EQ(h.accept.have, c.have);
        EXPECT_EQ(h.sent, c.size - c.present);
        EXPECT_EQ(h.done.bytes, c.size);
        // The digest covers the whole item, including the blocks that were already on disk and did
        // not come over a stream.
        EXPECT_EQ(h.done.blake3, blake3_hex(data));
        EXPECT_EQ(r.present_bytes, c.present);
        EXPECT_EQ(r.bytes, c.size);
        EXPECT_EQ(ts::read_file(dir / "received.bin"), data);
    }
}

// Runs both real stages against each other, so that the blocks the receiver reports and the chunks
// the sender skips have to agree. Blocks 1 and 2 are on disk; 0, 3, 4 and the short last one must
// travel.
TEST(StreamReceiveStage, ResumesWhatTheStreamSenderSends) {
    ts::ScratchDir dir;
    const uint64_t size = 5 * B + 333;
    const auto data = ts::random_bytes(size, 21);
    ts::write_file(dir / "source.bin", data);
    std::vector<uint8_t> part(size, 0);
    std::memcpy(part.data() + B, data.data() + B, 2 * B);
    const fs::path part_path = *part_file_path(dir / "received.bin");
    ts::write_file(part_path, part);
    auto source = FileSource::open(dir / "source.bin", true);
    ASSERT_TRUE(source) << source.error().to_string();
    // The mtime is taken from the opened source, because the real sender offers that file's own
    // time and not the fixed one of offer_of.
    const std::string record =
        resume_state_to_json(ResumeState{1, size, (*source)->mtime(), RangeList{{B, 3 * B}}});
    ts::write_file(fs::path(part_path.string() + ".resume"),
                   std::vector<uint8_t>(record.begin(), record.end()));

    auto run = start_stage(3, handler_into(dir.path()));
    // The server ends move out of the run here, so say() and hear() cannot be used on it
    // afterwards.
    std::vector<StreamConn> servers;
    for (auto& l : run->links) servers.push_back(std::move(l.server));
    SplitStreams parts = split_streams(std::move(servers));
    const StreamSendSettings settings{.verify = true, .resume = true};
    auto sent =
        send_stream_stage(parts.readers, parts.writers, parts.sockets, **source, settings, 3);
    // The sending stage leaves the writers in parts; they are given up here, before result()
    // blocks until the receiver has finished.
    shutdown_transport(std::move(parts.writers), parts.sockets);
    const StageResult r = run->result();
    ASSERT_TRUE(sent) << sent.error().to_string();
    ASSERT_TRUE(r.streams) << r.streams.error().to_string();
    EXPECT_EQ(sent->resumed_bytes, 2 * B);
    EXPECT_EQ(sent->verified, std::optional<bool>(true));
    EXPECT_EQ(r.present_bytes, 2 * B);
    EXPECT_EQ(r.bytes, size);
    EXPECT_EQ(r.state, StageState::Verified);
    EXPECT_EQ(ts::read_file(dir / "received.bin"), data);
}

// With no size in the offer, the receiver has just the frames, the end totals and the Eof to tell
// where the item ends, and it reports nothing as held.
TEST(StreamReceiveStage, OfferWithoutSize) {
    ts::ScratchDir dir;
    const auto data = ts::random_bytes(B + 300, 5);
    auto run = start_stage(2, handler_into(dir.path()));
    const Heard h = send_item(*run, data, offer_of(std::nullopt));
    const StageResult r = run->result();
    ASSERT_TRUE(r.streams) << r.streams.error().to_string();
    EXPECT_TRUE(h.accept.have.empty());
    EXPECT_EQ(h.done.bytes, data.size());
    EXPECT_EQ(r.present_bytes, 0u);
    EXPECT_EQ(ts::read_file(dir / "received.bin"), data);
}

TEST(StreamReceiveStage, FirstMessageDecides) {
    struct Case {
        proto::Msg first;
        std::string error;
        bool told;  // the sender gets an Error with the same text
    };
    // A failure the receiver finds itself is told to the sender, while the sender's own Error is
    // not echoed. Paths in the sender's text are cut to their last part before they enter the
    // local error.
    const std::vector<Case> cases = {
        {msg::Done{}, "unexpected first message " + msg_debug_text(msg::Done{}), true},
        {msg::Error{"disk on fire"}, "sender: disk on fire", false},
        {msg::Error{"write /srv/data/x.bin: disk full"}, "sender: write x.bin: disk full", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ts::ScratchDir dir;
        auto run = start_stage(1, handler_into(dir.path()));
        ASSERT_TRUE(run->say(c.first));
        // Taken from the future and not through result(), which would close the server ends before
        // hear() reads them. With the stage gone, hear() fails at once when no message was left.
        const StageResult r = run->stage.get();
        ASSERT_FALSE(r.streams);
        EXPECT_EQ(r.streams.error().to_string(), c.error);
        EXPECT_EQ(r.state, StageState::Failed);
        auto back = run->hear();
        if (c.told) {
            ASSERT_TRUE(back) << back.error().to_string();
            EXPECT_EQ(std::get<msg::Error>(*back).msg, c.error);
        } else {
            EXPECT_FALSE(back);
        }
    }
}

TEST(StreamReceiveStage, SinkThatCannotOpenIsRejected) {
    ts::ScratchDir dir;
    // The folder's parent does not exist either, so the part file cannot be created and the offer
    // is refused before an Accept.
    auto run = start_stage(1, handler_into(dir / "missing" / "deeper"));
    ASSERT_TRUE(run->say(offer_of(10)));
    const StageResult r = run->stage.get();
    ASSERT_FALSE(r.streams);
    // Told twice, both times without the local path.
    const std::string error = r.streams.error().to_string();
    // The local result keeps the full path for the user of this machine, while both messages to
    // the peer leave it out.
    EXPECT_NE(error.find(dir.path().string()), std::string::npos);
    auto reject = run->hear();
    ASSERT_TRUE(reject);
    EXPECT_EQ(*reject, proto::reject_for_peer(error, kMaxFramePayload));
    EXPECT_EQ(std::get<msg::Reject>(*reject).reason.find(dir.path().string()), std::string::npos);
    auto told = run->hear();
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, proto::error_for_peer(error, kMaxFramePayload));
}

// A sender that breaks the rules after the Accept, on an item of 20 bytes.
struct Misstep {
    const char* what;
    // Called on the test thread once the Accept has been read. The scripts ignore the results of
    // their sends, since the stage may fail and close before a script is through.
    std::function<void(ReceiveStageRun&, const std::vector<uint8_t>&)> play;
    std::string error;
};

TEST(StreamReceiveStage, TotalsAndFramesThatDoNotAddUp) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // The error text shows the Eof's bytes and the bytes that arrived, so both can match while
    // another total does not. In the first case the end frames say 19 + 0 against an Eof of 20. In
    // the second, 10 + 10 bytes arrive but cover just bytes 0 to 9. In the third, all stream
    // totals agree on 15, but the offer said 20.
    const std::vector<Misstep> cases = {
        {"the end frames fall short of the Eof",
         [](ReceiveStageRun& run, const std::vector<uint8_t>& d) {
             data_frame(run.out(), 0, d);
             end_frame(run.out(0), 19);
             end_frame(run.out(1), 0);
             run.say(msg::Eof{1, 20});
         },
         "expected 20 bytes, got 20"},
        {"a frame sent twice hides a hole",
         [](ReceiveStageRun& run, const std::vector<uint8_t>& d) {
             data_frame(run.out(0), 0, std::span(d).first(10));
             data_frame(run.out(1), 0, std::span(d).first(10));
             end_frame(run.out(0), 10);
             end_frame(run.out(1), 10);
             run.say(msg::Eof{1, 20});
         },
         "expected 20 bytes, got 20"},
        {"fewer bytes than the size",
         [](ReceiveStageRun& run, const std::vector<uint8_t>& d) {
             data_frame(run.out(), 0, std::span(d).first(15));
             end_frame(run.out(0), 15);
             end_frame(run.out(1), 0);
             run.say(msg::Eof{1, 15});
         },
         "expected 15 bytes, got 15"},
        {"data past the end",
         [](ReceiveStageRun& run, const std::vector<uint8_t>& d) {
             data_frame(run.out(1), 15, std::span(d).first(10));
         },
         "data past the end of the file"},
        {"an offset that wraps past the end",
         [](ReceiveStageRun& run, const std::vector<uint8_t>& d) {
             // kMax - 4 + 10 wraps round to 5, which is below 20, so a bounds check on the plain
             // sum would let this frame through.
             data_frame(run.out(), kMax - 4, std::span(d).first(10));
         },
         "data past the end of the file"},
        {"Close before Done",
         [](ReceiveStageRun& run, const std::vector<uint8_t>&) {
             run.say(msg::Close{false, "changed my mind", false});
         },
         "sender closed early: changed my mind"},
        {"an unknown frame type",
         [](ReceiveStageRun& run, const std::vector<uint8_t>&) {
             std::vector<uint8_t> b(kFrameOverhead);
             write_frame(run.out(1), 9, 0, b);
         },
         "unexpected frame type 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ts::ScratchDir dir;
        const auto data = ts::random_bytes(20, 3);
        auto run = start_stage(2, handler_into(dir.path()));
        ASSERT_TRUE(run->say(offer_of(20)));
        // The Accept has to be taken off stream 0 here, or the later hear() would return it in
        // place of the Error.
        run->hear_as<msg::Accept>();
        c.play(*run, data);
        const StageResult r = run->stage.get();
        ASSERT_FALSE(r.streams);
        EXPECT_EQ(r.streams.error().to_string(), c.error);
        EXPECT_EQ(r.state, StageState::Failed);
        // Stays 0 even in the cases where all 20 bytes arrived, since nothing was completed.
        EXPECT_EQ(r.bytes, 0u);
        // The sender is told; nothing is placed.
        auto told = run->hear();
        ASSERT_TRUE(told) << told.error().to_string();
        ASSERT_TRUE(std::holds_alternative<msg::Error>(*told)) << msg_debug_text(*told);
        EXPECT_EQ(std::get<msg::Error>(*told).msg, c.error);
        EXPECT_FALSE(fs::exists(dir / "received.bin"));
    }
}

// Plays everything up to the receiver's Done.
void send_up_to_done(ReceiveStageRun& run, const std::vector<uint8_t>& data) {
    // Uses stream 0 alone and a single frame, so the run must have one stream and the data must
    // fit one frame. An ASSERT that fails in here ends just this helper, not the test that called
    // it.
    ASSERT_TRUE(run.say(offer_of(data.size())));
    run.hear_as<msg::Accept>();
    ASSERT_TRUE(data_frame(run.out(), 0, data));
    ASSERT_TRUE(end_frame(run.out(), data.size()));
    ASSERT_TRUE(run.say(msg::Eof{1, data.size()}));
    EXPECT_EQ(run.hear_as<msg::Done>().bytes, data.size());
}

TEST(StreamReceiveStage, EndingWithoutSuccess) {
    struct Case {
        const char* what;
        std::optional<msg::Close> close;  // none: the sender just goes away
        std::string error;
        bool kept;  // the part file and its resume record stay for a retry
    };
    // A Close that is not ok means the sender has given up on this copy, so the part file and
    // record go. A connection lost without a Close says nothing against the bytes, so both stay
    // for a resume.
    const std::vector<Case> cases = {
        {"Close not ok with a reason", msg::Close{false, "source changed", false},
         "sender: source changed", false},
        {"Close not ok without a reason", msg::Close{false, std::nullopt, false},
         "sender: copy failed", false},
        {"streams closed without Close", std::nullopt,
         "stream closed: connection closed by the other side", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ts::ScratchDir dir;
        const auto data = ts::random_bytes(5000, 8);
        auto run = start_stage(1, handler_into(dir.path()));
        send_up_to_done(*run, data);
        if (c.close) {
            ASSERT_TRUE(run->say(*c.close));
        } else {
            run->close_senders();
        }
        const StageResult r = run->stage.get();
        ASSERT_FALSE(r.streams);
        EXPECT_EQ(r.streams.error().to_string(), c.error);
        EXPECT_EQ(r.state, StageState::Failed);
        // Checked just for the cases with a Close, as in the other one the test has closed the
        // server ends itself.
        if (c.close) {
            EXPECT_FALSE(run->hear()) << "a failure the sender reported is not sent back";
        }
        const fs::path part_path = *part_file_path(dir / "received.bin");
        EXPECT_FALSE(fs::exists(dir / "received.bin"));
        EXPECT_EQ(fs::exists(part_path), c.kept);
        EXPECT_EQ(fs::exists(part_path.string() + ".resume"), c.kept);
    }
}

}  // namespace
}  // namespace vantoro::engine
