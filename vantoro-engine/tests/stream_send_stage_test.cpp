/*
 * Runs send_stream_stage against a scripted receiver. run_stage links the two over in-process
 * streams: the stage works on the test thread with the client ends, while Peer serves the other
 * ends on threads of its own, answers as its Script says and records what arrives in Seen. The
 * source is a MemorySource that logs the calls made on it, or a real file in one test. Afterwards
 * run_stage shuts the sender's side and joins the peer, and only then do the tests compare the
 * stage's result, the peer's record and the source's log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stream/msg_text.hpp"
#include "stream/send_chunks.hpp"
#include "stream_link.hpp"
#include "support/clock_stepping_observer.hpp"
#include "support/idle_skipping_udp.hpp"
#include "support/scratch.hpp"
#include "util/check_failed.hpp"
#include "vantoro/engine/data/file_source.hpp"
#include "vantoro/engine/stream/control.hpp"
#include "vantoro/engine/stream/frame.hpp"
#include "vantoro/engine/stream/send_stage.hpp"
#include "vantoro/engine/stream/stream_threads.hpp"
#include "vantoro/util/blake3_tree.h"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/time_units.hpp"

namespace vantoro::engine {
namespace {

namespace msg = proto::msg;
using testing::Link;
using testing::make_link;
using BlockPairs = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr uint64_t CH = kStreamChunkBytes;
// Has the length of a BLAKE3 digest in hex, 64 characters for 32 bytes. The source and the default
// script share it, so the digests match unless a case changes one.
const std::string kOurDigest(64, 'a');

// Takes bits 13 to 20 of the product: byte 0 is 0 and byte 1 is 187. The pattern repeats after
// 2^21 bytes, which does not line up with the chunk size, so a chunk sent under a neighbour's
// offset fails the comparison.
uint8_t pattern_byte(uint64_t i) {
    return static_cast<uint8_t>((i * 2654435761u) >> 13);
}

// An item in memory. Every chunk is "not ready" on its first read, so the
// stage has to poll.
class MemorySource final : public ItemSource {
  public:
    explicit MemorySource(uint64_t size) : bytes(size) {
        for (uint64_t i = 0; i < size; ++i) bytes[i] = pattern_byte(i);
    }

    std::optional<uint64_t> size() const override { return bytes.size(); }
    std::string name() const override { return "notes.bin"; }
    // Logs the call before it can fail, so the log shows the attempt in both cases.
    Result<void> start(uint64_t block) override {
        calls.push_back("start " + std::to_string(block));
        if (start_error) return fail(*start_error);
        return {};
    }
    void skip_ranges(const RangeList& ranges) override {
        calls.push_back("skip");
        skipped = ranges;
    }
    // Has three outcomes: an error, false for "not ready, ask again", or true with the buffer
    // filled. The failing offset is tested first, so it fails on its first read without a poll; an
    // empty fail_at equals no offset.
    Result<bool> read_at(uint64_t offset, std::span<uint8_t> out) override {
        if (fail_at == offset) return fail("read failed at byte " + std::to_string(offset));
        // insert() reports true for an offset not seen before, so the first read of each chunk is
        // turned away and the second one goes through.
        if (polled.insert(offset).second) return false;
        if (offset + out.size() > bytes.size()) return fail("read past the end");
        std::memcpy(out.data(), bytes.data() + offset, out.size());
        reads.push_back(offset);
        return true;
    }
    Result<std::unique_ptr<PositionedReader>> lane_reader() override {
        return fail("not used by streams");
    }
    Result<std::optional<std::string>> finish() override {
        calls.push_back("finish");
        return digest;
    }
    // This and the four values below have no effect on the copy; the tests look for them in the
    // offer the receiver gets.
    std::optional<uint32_t> mode() const override { return 0640; }
    std::optional<int64_t> mtime() const override { return 1'700'000'000; }
    uint64_t index_len() const override { return 12; }
    bool is_tree() const override { return true; }

    std::vector<uint8_t> bytes;
    std::optional<std::string> digest = kOurDigest;
    std::optional<std::string> start_error;
    std::optional<uint64_t> fail_at;
    std::vector<std::string> calls;
    RangeList skipped;
    // Holds the offsets whose bytes were handed out, not the polls, so an empty list proves that
    // no chunk was read.
    std::vector<uint64_t> reads;
    std::set<uint64_t> polled;
};

// What the scripted receiver saw.
struct Seen {
    // An empty optional here means that the message did not arrive, which several tests check for.
    std::optional<msg::Offer> offer;
    // The map sorts by offset, so the tests can compare against a fixed list although chunks on
    // different streams arrive in no fixed order.
    std::map<uint64_t, std::vector<uint8_t>> frames;  // data frames by offset
    size_t repeated_frames = 0;
    size_t ends = 0;
    uint64_t end_total = 0;
    std::optional<msg::Eof> eof;
    std::optional<msg::Close> close;
    std::string failure;
};

// Declared early because Script's after_close takes a Peer, while Peer::run takes a Script.
class Peer;

// How the scripted receiver answers.
struct Script {
    proto::Msg answer = msg::Accept{0, 1u << 28, {}};
    bool hang_up_after_answer = false;
    // Notes the sender has to pass over while it waits for Done. A case can put an Error here to
    // break off before Done.
    std::vector<proto::Msg> before_done = {msg::Checking{100}, msg::Pace{5}};
    uint64_t resumed = 0;  // added to what arrived in the Done it sends
    // Shifts the byte count in Done away from the true one, to either side.
    int64_t bytes_off = 0;
    std::optional<std::string> blake3 = kOurDigest;
    // After our Close; by default the receiver confirms.
    std::function<void(Peer&)> after_close;
};

// The receiving end of n in-process streams, run on a thread of its own.
class Peer {
  public:
    explicit Peer(size_t n) {
        for (size_t i = 0; i < n; ++i) links_.push_back(make_link(static_cast<uint16_t>(i)));
    }
    // Joins the threads if the test has not, since destroying a std::thread that is still joinable
    // ends the program.
    ~Peer() { finish(); }

    // Moves the client halves out, so it can be called once, and before run() starts the serving
    // thread, which works on the same links.
    SplitStreams client_side() {
        std::vector<StreamConn> conns;
        for (Link& l : links_) conns.push_back(std::move(l.client));
        return split_streams(std::move(conns));
    }

    void run(Script script) {
        serving_ = std::thread([this, s = std::move(script)]() mutable { serve(std::move(s)); });
    }

    // Joins serving_ first, because serve() is what adds to readers_. A second call, as from the
    // destructor, finds nothing to join. The sender's side should be shut before this, or a peer
    // that still waits for frames would hold it up.
    Seen finish() {
        if (serving_.joinable()) serving_.join();
        for (auto& t : readers_) t.join();
        readers_.clear();
        return seen_;
    }

    // Sends on stream 0; once the sender has gone this fails, which some
    // cases expect.
    void send(const proto::Msg& m) { (void)send_control(links_[0].server.writer, m); }
    // Writes a frame of any type with any payload on stream 0, for answers that send_control
    // cannot produce, such as broken JSON or a data frame.
    void send_raw(uint8_t type, std::string_view payload) {
        std::vector<uint8_t> b(payload.size() + kFrameOverhead);
        std::memcpy(b.data() + kFrameHeaderLen, payload.data(), payload.size());
        (void)write_frame(links_[0].server.writer, type, 0, b);
    }
    void hang_up() {
        for (Link& l : links_) l.server.socket->shutdown_both();
    }

  private:
    void serve(Script script) {
        // The offer is read directly here, before the reader threads below take over the reader
        // halves.
        auto offer = read_control(links_[0].server.reader);
        if (!offer) {
            seen_.failure = offer.error().to_string();
            return;
        }
        seen_.offer = std::get<msg::Offer>(*offer);
        send(script.answer);
        // Comes after the answer was written, so the sender gets an Accept and loses its streams
        // as it starts on the chunks.
        if (script.hang_up_after_answer) hang_up();
        // After a refusal or another answer the exchange is over, so no reader threads are started
        // and nothing more is recorded.
        if (!std::holds_alternative<msg::Accept>(script.answer)) return;

        auto [tx, rx] = unbounded_channel<StreamEvent>();
        for (size_t i = 0; i < links_.size(); ++i) {
            readers_.emplace_back(
                [tx = tx, half = std::move(links_[i].server.reader), i]() mutable {
                    stream_reader_thread(std::move(tx), std::move(half), static_cast<uint16_t>(i));
                });
        }
        // Drops this thread's own sending end. Otherwise recv() would not report the channel as
        // closed once the reader threads are gone, and the loop below could wait without end.
        tx.reset();
        // Takes events until a control message on stream 0, or (with `ends`)
        // until every stream has ended.
        auto pump = [&](bool ends) -> std::optional<proto::Msg> {
            while (!(ends && seen_.ends == links_.size())) {
                auto e = rx.recv();
                if (!e) return std::nullopt;
                if (auto* d = std::get_if<StreamData>(&e->what)) {
                    // On a repeated offset emplace keeps the first payload, and the repeat shows
                    // up just in the count.
                    if (!seen_.frames.emplace(d->offset, std::move(d->payload)).second)
                        ++seen_.repeated_frames;
                } else if (auto* end = std::get_if<StreamEnd>(&e->what)) {
                    ++seen_.ends;
                    seen_.end_total += end->value;
                } else if (auto* m = std::get_if<proto::Msg>(&e->what)) {
                    // With `ends` false a control message ends the wait and is returned. With
                    // `ends` true none is expected, and the loop goes on until the end frames are
                    // complete.
                    if (!ends) return std::move(*m);
                    seen_.failure = "message before every stream ended";
                } else {
                    seen_.failure = std::get<StreamFailed>(e->what).error.to_string();
                    return std::nullopt;
                }
            }
            return std::nullopt;
        };
        // Returns the Eof, but records data and end frames that arrive ahead of it on the way.
        auto m = pump(false);
        if (!m) return;
        seen_.eof = std::get<msg::Eof>(*m);
        // Eof comes on stream 0 and can overtake frames on the other streams, so the peer waits
        // for the remaining end frames before it answers.
        pump(true);
        for (const auto& note : script.before_done) send(note);
        msg::Done done;
        // The cast makes -1 the largest 64-bit value, and the unsigned sum wraps back: 3000 plus
        // that gives 2999. Resumed bytes are added because Done states the size of the whole item,
        // while Eof covers just what was sent.
        done.bytes = seen_.eof->bytes + script.resumed + static_cast<uint64_t>(script.bytes_off);
        done.blake3 = script.blake3;
        send(done);
        m = pump(false);
        // With no further message the sender has gone without a Close, and the record's close
        // stays empty.
        if (!m) return;
        seen_.close = std::get<msg::Close>(*m);
        if (script.after_close) {
            script.after_close(*this);
        } else {
            send(msg::Close{true, std::nullopt, true});
        }
    }

    std::vector<Link> links_;
    std::thread serving_;
    std::vector<std::thread> readers_;
    Seen seen_;
};

struct SendStageRun {
    Result<StreamSendResult> result = fail("not run");
    Seen seen;
    // How many writer halves the stage left for its caller to shut down, and whether each is back
    // at its own stream's place.
    size_t writers_back = 0;
    bool writers_in_order = false;
};

// The client ends are taken before the peer's thread starts, and that thread runs before the
// stage, which blocks until its offer is answered.
SendStageRun run_stage(size_t n, ItemSource& source, Script script,
                       StreamSendSettings settings = {}) {
    Peer peer(n);
    SplitStreams parts = peer.client_side();
    // Copied before the stage runs, to compare with the sockets of the writers that come back.
    const auto sockets = parts.sockets;
    peer.run(std::move(script));
    SendStageRun run;
    run.result =
        send_stream_stage(parts.readers, parts.writers, parts.sockets, source, settings, n);
    run.writers_back = parts.writers.size();
    // Starts true only if all n writers came back; the loop then clears it at the first one that
    // sits in another stream's place.
    run.writers_in_order = parts.writers.size() == n;
    for (size_t i = 0; i < parts.writers.size(); ++i)
        run.writers_in_order = run.writers_in_order && parts.writers[i].socket == sockets[i];
    // Readers go first, then the writers and sockets are shut. This ends the peer's reads, so
    // finish() can join its threads even when the stage stopped halfway.
    parts.readers.clear();
    shutdown_transport(std::move(parts.writers), parts.sockets);
    run.seen = peer.finish();
    return run;
}

std::string text_of(const SendStageRun& r) {
    return r.result ? std::string("success") : r.result.error().to_string();
}

TEST(StreamSendStage, SendsTheChunksTheReceiverLacks) {
    struct Case {
        const char* what;
        size_t streams;
        uint64_t size;
        BlockPairs have;
        std::vector<uint64_t> sent;  // chunk numbers that must arrive
        uint64_t resumed;
        RangeList skipped;  // what the source is told
    };
    // Makes five chunks, numbers 0 to 4, the last one 100 bytes long.
    const uint64_t odd = 4 * CH + 100;
    // Held pairs include both ends and may overlap or come in any order. {0, 2} and {1, 3} merge
    // into chunks 0 to 3, so 4 * CH bytes count as resumed and not 6 * CH, and the source is told
    // one range. {3, 4} before {0, 0} is sorted, and its end stops at the item's size, giving CH +
    // 100 bytes plus CH for chunk 0.
    const Case cases[] = {
        {"one stream", 1, 2 * CH + 500, {}, {0, 1, 2}, 0, {}},
        {"three streams", 3, 5 * CH + 17, {}, {0, 1, 2, 3, 4, 5}, 0, {}},
        {"one byte past a chunk", 1, CH + 1, {}, {0, 1}, 0, {}},
        {"empty item", 2, 0, {}, {}, 0, {}},
        {"held chunk and final short chunk",
         2,
         odd,
         {{1, 1}, {4, 4}},
         {0, 2, 3},
         CH + 100,
         {{CH, 2 * CH}, {4 * CH, odd}}},
        {"overlapping pairs", 1, odd, {{0, 2}, {1, 3}}, {4}, 4 * CH, {{0, 4 * CH}}},
        {"pairs out of order",
         3,
         odd,
         {{3, 4}, {0, 0}},
         {1, 2},
         2 * CH + 100,
         {{0, CH}, {3 * CH, odd}}},
        {"everything held", 2, 3 * CH + 9, {{0, 3}}, {}, 3 * CH + 9, {{0, 3 * CH + 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemorySource source(c.size);
        Script script;
        script.answer = msg::Accept{0, 1u << 28, c.have};
        script.resumed = c.resumed;
        const SendStageRun run =
            run_stage(c.streams, source, script, {.max_rate = 0, .resume = true});

        ASSERT_TRUE(run.result) << text_of(run);
        EXPECT_EQ(run.result->streams, c.streams);
        EXPECT_EQ(run.result->bytes, c.size);
        EXPECT_EQ(run.result->resumed_bytes, c.resumed);
        EXPECT_EQ(run.result->verified, std::optional<bool>(true));
        EXPECT_TRUE(run.writers_in_order);

        // The chunk size is written out as a number so that a change of the constant, which the
        // receiver depends on, fails here. Mode, mtime and 12 are the values MemorySource returns.
        const msg::Offer want{0,    "notes.bin",   c.size, 1'048'064, false,
                              0640, 1'700'000'000, true,   true,      12};
        EXPECT_EQ(run.seen.offer, want);
        // Fixes the order: the source starts before it learns which ranges to skip, and it
        // finishes once, after both.
        EXPECT_EQ(source.calls, (std::vector<std::string>{"start 1424", "skip", "finish"}));
        EXPECT_EQ(source.skipped, c.skipped);

        std::vector<uint64_t> offsets;
        uint64_t sent_bytes = 0;
        for (const auto& [offset, payload] : run.seen.frames) {
            offsets.push_back(offset / CH);
            EXPECT_EQ(offset % CH, 0u);
            // The last chunk is cut at the item's end: for chunk 4 of the odd size this is min(CH,
            // 100), so 100 bytes.
            const uint64_t len = std::min(CH, c.size - offset);
            ASSERT_EQ(payload.size(), len) << "chunk at " << offset;
            EXPECT_TRUE(std::equal(payload.begin(), payload.end(), source.bytes.begin() + offset))
                << "chunk at " << offset;
            sent_bytes += len;
        }
        EXPECT_EQ(offsets, c.sent);
        EXPECT_EQ(run.seen.repeated_frames, 0u);
        EXPECT_EQ(run.seen.ends, c.streams);
        // The end frames and the Eof count the bytes that travelled, without the resumed ones.
        EXPECT_EQ(run.seen.end_total, sent_bytes);
        EXPECT_EQ(run.seen.eof, (msg::Eof{c.sent.size(), sent_bytes}));
        EXPECT_EQ(run.seen.close, (msg::Close{true, std::nullopt, true}));
    }
}

TEST(StreamSendStage, RefusesImpossibleClaimsAndSendsNothingMore) {
    struct Case {
        uint64_t size;
        BlockPairs have;
        const char* text;
    };
    // A pair must not run backwards, and its last number must be below the chunk count: 3 * CH
    // bytes have chunks 0 to 2, so 1-3 is refused although 0-0 before it is fine. CH + 1 bytes
    // make 2 chunks. An empty item has none, so even 0-0 is too much.
    const Case cases[] = {
        {3 * CH, {{2, 1}}, "the receiver claims chunks 2-1 of 3"},
        {3 * CH, {{0, 0}, {1, 3}}, "the receiver claims chunks 1-3 of 3"},
        {CH + 1, {{3, 2}}, "the receiver claims chunks 3-2 of 2"},
        {0, {{0, 0}}, "the receiver claims chunks 0-0 of 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MemorySource source(c.size);
        Script script;
        script.answer = msg::Accept{0, 0, c.have};
        const SendStageRun run = run_stage(2, source, script);
        EXPECT_EQ(text_of(run), c.text);
        EXPECT_TRUE(run.seen.frames.empty());
        EXPECT_EQ(run.seen.ends, 0u);
        EXPECT_FALSE(run.seen.eof);
        EXPECT_TRUE(source.reads.empty());
        // The claims are checked before skip_ranges, so the source does not hear about a list that
        // is refused.
        EXPECT_EQ(source.calls, std::vector<std::string>{"start 1424"});
    }
}

TEST(StreamSendStage, AnswersOtherThanAccept) {
    const msg::Done done{7, std::nullopt, false, 0, 0.0, 0, 0.0};
    // The receiver's paths are cut to their last part. In the first text the whole tail after
    // "disk full" goes, while in the others the short name stays as part of the sentence.
    const std::pair<proto::Msg, std::string> cases[] = {
        {msg::Reject{"disk full: /home/ann/in/notes.bin"}, "receiver: refused: disk full"},
        {msg::Reject{"no room for /srv/drop/notes.bin"},
         "receiver: refused: no room for notes.bin"},
        {msg::Error{"cannot create /tmp/x/part: denied"}, "receiver: cannot create part: denied"},
        {done, "unexpected answer " + msg_debug_text(done)},
    };
    for (const auto& [answer, text] : cases) {
        SCOPED_TRACE(text);
        MemorySource source(3 * CH);
        Script script;
        script.answer = answer;
        const SendStageRun run = run_stage(2, source, script);
        EXPECT_EQ(text_of(run), text);
        // The receiver's own words are a peer error, never told back to it.
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().has_peer(), text.starts_with("receiver: "));
        EXPECT_TRUE(source.reads.empty());
        // A refusal comes before the chunks, so both writers are still there for the caller.
        EXPECT_EQ(run.writers_back, 2u);
    }
}

TEST(StreamSendStage, EndOfFileCheck) {
    struct Case {
        const char* what;
        std::function<void(Script&, MemorySource&)> setup;
        std::string text;                     // "success" or the error
        std::optional<msg::Close> our_close;  // what the receiver got from us
        std::optional<bool> verified;
    };
    using Close = msg::Close;
    const Close not_confirmed{false, "no space left", false};
    const std::string digest_text =
        "the file check failed: the receiver's BLAKE3 hash differs from ours";
    // A wrong byte count or digest makes the sender close with ok false and a reason. A digest
    // missing on either side is no failure: the copy succeeds with verified left empty. The digest
    // with one extra character would pass if just the first 64 were compared. After the sender's
    // own ok Close, the copy still counts as a success only when the receiver's Close confirms it.
    // In rows that fail, the verified column is not looked at.
    const Case cases[] = {
        {"receiver short by one byte",
         [](Script& s, MemorySource&) { s.bytes_off = -1; },
         "receiver has 2999 bytes, expected 3000",
         Close{false, "byte count differs", false},
         {}},
        {"receiver one byte over",
         [](Script& s, MemorySource&) { s.bytes_off = 1; },
         "receiver has 3001 bytes, expected 3000",
         Close{false, "byte count differs", false},
         {}},
        {"digests differ",
         [](Script& s, MemorySource&) { s.blake3 = std::string(64, 'b'); },
         digest_text,
         Close{false, "BLAKE3 mismatch", false},
         {}},
        {"digest of another length",
         [](Script& s, MemorySource&) { s.blake3 = kOurDigest + "0"; },
         digest_text,
         Close{false, "BLAKE3 mismatch", false},
         {}},
        {"receiver without digest", [](Script& s, MemorySource&) { s.blake3.reset(); }, "success",
         Close{true, std::nullopt, false}, std::nullopt},
        {"source without digest", [](Script&, MemorySource& m) { m.digest.reset(); }, "success",
         Close{true, std::nullopt, false}, std::nullopt},
        {"error before done",
         [](Script& s, MemorySource&) {
             s.before_done = {msg::Checking{5}, msg::Error{"disk gone under /mnt/usb/in"}};
         },
         "receiver: disk gone under in",
         std::nullopt,
         {}},
        {"close answered with ok false",
         [&](Script& s, MemorySource&) { s.after_close = [&](Peer& p) { p.send(not_confirmed); }; },
         "the receiver did not confirm the copy: " + msg_debug_text(not_confirmed),
         Close{true, std::nullopt, true},
         {}},
        {"close answered with an error",
         [](Script& s, MemorySource&) {
             s.after_close = [](Peer& p) { p.send(msg::Error{"cannot rename /d/a.part: busy"}); };
         },
         "receiver: cannot rename a.part: busy",
         Close{true, std::nullopt, true},
         {}},
        {"receiver gone after our close",
         [](Script& s, MemorySource&) { s.after_close = [](Peer& p) { p.hang_up(); }; },
         "the receiver closed the connection without confirming that the file was saved",
         Close{true, std::nullopt, true},
         {}},
        {"data frame instead of a close",
         [](Script& s, MemorySource&) { s.after_close = [](Peer& p) { p.send_raw(1, "xy"); }; },
         "the receiver closed the connection without confirming that the file was saved",
         Close{true, std::nullopt, true},
         {}},
        {"undecodable answer",
         [](Script& s, MemorySource&) { s.after_close = [](Peer& p) { p.send_raw(3, "{\"t\""); }; },
         "the receiver did not confirm the copy",
         Close{true, std::nullopt, true},
         {}},
        {"unknown kind, then a close",
         [](Script& s, MemorySource&) {
             // A message of an unknown kind is passed over and the Close behind it counts, unlike
             // the broken JSON above, which ends the wait with an error.
             s.after_close = [](Peer& p) {
                 p.send_raw(3, R"({"t":"later_kind","x":1})");
                 p.send(Close{true, std::nullopt, true});
             };
         },
         "success", Close{true, std::nullopt, true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemorySource source(3000);
        Script script;
        c.setup(script, source);
        const SendStageRun run = run_stage(1, source, script);
        EXPECT_EQ(text_of(run), c.text);
        // Empty when the receiver's Error came before Done, since the sender then stops without a
        // Close of its own.
        EXPECT_EQ(run.seen.close, c.our_close);
        if (run.result) {
            EXPECT_EQ(run.result->verified, c.verified);
        }
        if (c.text == digest_text) {
            // Callers can tell a digest mismatch from other failures by the error's kind and not
            // just by its text.
            EXPECT_TRUE(is_check_failed(run.result.error()));
        }
        EXPECT_EQ(run.writers_back, 1u);
    }
}

TEST(StreamSendStage, SourceFailures) {
    {
        SCOPED_TRACE("start");
        MemorySource source(3 * CH);
        source.start_error = "cannot open notes.bin";
        const SendStageRun run = run_stage(2, source, Script{});
        EXPECT_EQ(text_of(run), "cannot open notes.bin");
        // start() runs before the offer goes out, so the peer sees nothing when the source cannot
        // begin.
        EXPECT_FALSE(run.seen.offer);
    }
    {
        SCOPED_TRACE("read");
        MemorySource source(4 * CH);
        // Chunk 2 starts at 2 * 1,048,064 = 2,096,128, the offset named in the error.
        source.fail_at = 2 * CH;
        const SendStageRun run = run_stage(2, source, Script{});
        EXPECT_EQ(text_of(run), "read failed at byte 2096128");
        // Unlike after a refusal, no writers come back once reading has failed in the middle of
        // the chunks, and neither Eof nor finish() follows.
        EXPECT_EQ(run.writers_back, 0u);
        EXPECT_FALSE(run.seen.eof);
        EXPECT_EQ(source.calls, (std::vector<std::string>{"start 1424", "skip"}));
    }
}

TEST(StreamSendStage, EveryStreamGoneStopsTheChunks) {
    MemorySource source(12 * CH);
    Script script;
    script.hang_up_after_answer = true;
    const SendStageRun run = run_stage(2, source, script);
    EXPECT_EQ(text_of(run), "all streams failed");
    EXPECT_EQ(run.writers_back, 2u);
    // No exact number can be given, since some chunks may be read before the writers notice the
    // loss. Fewer than 12 shows that the stage stopped reading instead of going through the whole
    // item.
    EXPECT_LT(source.reads.size(), 12u);
}

// The pacing waits through the stage's waits, here made-up ones that let
// every wait pass at once on the stage's clock.
TEST(StreamSendStage, PacingWaitsThroughTheStagesWaitsOnItsClock) {
    MemorySource source(4 * CH);
    test_support::IdleSkippingUdp waits;
    StreamSendSettings paced;
    // CH bytes a second makes one chunk worth exactly one second.
    paced.max_rate = static_cast<double>(CH);
    // Clock and waits come from the same object, so a skipped wait moves the time the stage reads;
    // with separate ones the stage would not see its waits pass.
    paced.clock = &waits.clock;
    paced.waits = &waits;
    const SendStageRun run = run_stage(2, source, Script{}, paced);
    ASSERT_TRUE(run.result) << text_of(run);
    // The next-send time starts 100 ms in the past and grows by 1 s per chunk, so the four chunks
    // are due at 0.9, 1.9, 2.9 and 3.9 s.
    EXPECT_EQ(run.seen.frames.size(), 4u);
    // A chunk a second, the first 100 ms early (an idle sender's catch-up).
    EXPECT_DOUBLE_EQ(run.result->seconds, 3.9);
}

TEST(StreamSendStage, SendsARealFileAndItsDigest) {
    test_support::ScratchDir dir;
    const auto path = dir / "report.dat";
    const auto content = test_support::random_bytes(2 * CH + 5, 7);
    test_support::write_file(path, content);
    // Hashes the whole file, with the chunk the receiver claims to hold, because both sides
    // compare digests of the complete item.
    uint8_t digest[VT_B3_OUT_LEN];
    vt_b3_hash(content.data(), content.size(), digest);

    auto source = FileSource::open(path, true);
    ASSERT_TRUE(source) << source.error().to_string();
    Script script;
    script.answer = msg::Accept{0, 1u << 28, {{1, 1}}};
    script.resumed = CH;
    script.blake3 = hex_encode(digest);
    // Its progress and duration are read on the stage's clock.
    auto timing = std::make_shared<test_support::ClockSteppingObserver>(3 * kSec);
    const uint64_t start = timing->clock.now_ns();
    // At 1e12 bytes a second the chunks take about a microsecond, well within the 100 ms catch-up,
    // so pacing adds no wait and the duration stays at exactly 3 s.
    const SendStageRun run = run_stage(
        2, **source, script,
        {.max_rate = 1e12, .progress = false, .observer = timing, .clock = &timing->clock});

    ASSERT_TRUE(run.result) << text_of(run);
    EXPECT_EQ(run.result->seconds, 3.0);
    EXPECT_EQ(timing->started_at.load(), start);
    EXPECT_EQ(timing->finished_at.load(), start + 3 * kSec);
    EXPECT_EQ(run.result->bytes, content.size());
    EXPECT_EQ(run.result->resumed_bytes, CH);
    EXPECT_EQ(run.result->verified, std::optional<bool>(true));
    EXPECT_EQ(run.seen.offer->name, "report.dat");
    // Chunk 1 is claimed as held, so chunk 0 and the final 5 bytes arrive.
    ASSERT_EQ(run.seen.frames.size(), 2u);
    for (const auto& [offset, payload] : run.seen.frames) {
        EXPECT_NE(offset, CH);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), content.begin() + offset));
    }
}

}  // namespace
}  // namespace vantoro::engine
