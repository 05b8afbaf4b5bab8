// HTTPS lanes beside the wire route against the loopback ticket API: range
// lanes put chunks from the end of the file and stop below the server's
// front, content lanes fetch units from the end into the shared part file
// and give way to the wire route.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "support/eventually.hpp"
#include "support/fake_pacer.hpp"
#include "support/ticket_fixture.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/ticket_https/beside_wire.hpp"

namespace vantoro::receive::testing {
namespace {

// Faults are queued under the full path, while requests_to takes only its last part, "range".
const std::string kRangePath = "/api/v1/transfers/ticket/range";

// Uploads of one file by range lanes. The test plays the wire session: it owns the fill whose
// counter the server reports back as the front, and the part file into which the server puts the
// chunks.
class BesideWireTest : public TicketTest {
  protected:
    void SetUp() override {
        TicketTest::SetUp();
        http = client();
    }

    // A one-file upload whose wire session holds the part file.
    std::shared_ptr<engine::LocalFill> admit_upload(uint64_t size, engine::UntilMode mode,
                                                    uint64_t front) {
        source = local / "up.bin";
        write_file(source, random_bytes(size, 5));
        auto fill = std::make_shared<engine::LocalFill>();
        fill->mode = mode;
        fill->counter = front;
        part = engine::part_file_path(served / "up.bin").value();
        // Zeros at the full size, so that a stretch equal to the random source can only have come
        // from a lane.
        write_file(part, std::vector<uint8_t>(size, 0));
        ApiTicket t;
        t.secret = "up";
        t.upload = true;
        t.path = served.path();
        t.range_fill = fill;
        t.range_part = part;
        api->admit(t);
        return fill;
    }

    // The secret and the source must be those of admit_upload, which therefore has to run first.
    // Chunks are cut from the start of the file, so the last one may be short: 10 MiB in chunks of
    // 4 gives 0-4, 4-8 and 8-10 MiB.
    std::unique_ptr<RangeLanes> range_lanes(uint64_t size, uint64_t chunk) {
        auto l = std::make_unique<RangeLanes>(http, never);
        l->chunks.emplace(size, chunk);
        l->size = size;
        l->secret = "up";
        l->source = source;
        l->lane_id = 7;
        return l;
    }

    // The Content-Range of each range request after the first `skip`.
    std::vector<std::string> content_ranges(size_t skip) const {
        std::vector<std::string> out;
        const auto asked = requests_to("range");
        for (size_t k = skip; k < asked.size(); ++k)
            out.push_back(asked[k].header("Content-Range").value_or(""));
        return out;
    }

    // The port is known only once the server runs, so the case tables write {port} in its place.
    // Text without it comes back unchanged.
    std::string with_port(std::string text) const {
        if (auto at = text.find("{port}"); at != std::string::npos)
            text.replace(at, 6, std::to_string(server->port()));
        return text;
    }

    HttpsClient http;
    // The stop flag given to the lanes. No test raises it, so a lane ends for the reason its test
    // sets up.
    std::atomic<bool> never{false};
    std::filesystem::path source, part;
};

// The front comes back with the answer to a chunk and decides whether the next one is sent. With a
// front of 6 MiB, the chunk 4-8 MiB ends above it and goes, while 0-4 MiB ends below it and stays.
// That makes 2 + 4 = 6 MiB sent.
TEST_F(BesideWireTest, RangeLanesPutChunksFromTheEndUntilTheFrontPassesThem) {
    struct Case {
        const char* name;
        uint64_t front;
        std::vector<std::string> ranges;
    } cases[] = {
        {"no front yet: every chunk",
         0,
         {"bytes 8388608-10485759/10485760", "bytes 4194304-8388607/10485760",
          "bytes 0-4194303/10485760"}},
        {"a front of 6 MiB: the chunk across it still goes, the one below it not",
         6 * MiB,
         {"bytes 8388608-10485759/10485760", "bytes 4194304-8388607/10485760"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases use one server, whose list of requests keeps growing, so each looks only at
        // those after this count.
        const size_t before = requests_to("range").size();
        auto fill = admit_upload(10 * MiB, engine::UntilMode::On, c.front);
        auto lanes = range_lanes(10 * MiB, 4 * MiB);
        put_range(*lanes);
        EXPECT_FALSE(lanes->error.holds());
        EXPECT_EQ(content_ranges(before), c.ranges);
        EXPECT_EQ(lanes->front.load(), c.front);
        EXPECT_EQ(lanes->bytes.load(), c.ranges.size() == 3 ? 10 * MiB : 6 * MiB);
        EXPECT_EQ(requests_to("range").back().header("x-vantoro-lane"), "7");
        // The chunks are in the session's part file and handed to it.
        const auto want = read_file(source), got = read_file(part);
        // With two chunks sent, the part file below 4 MiB is still zeros and is left out of the
        // comparison.
        const uint64_t from = c.ranges.size() == 3 ? 0 : 4 * MiB;
        EXPECT_TRUE(std::equal(want.begin() + from, want.end(), got.begin() + from));
        std::lock_guard lk(fill->lock);
        EXPECT_EQ(fill->filled.size(), c.ranges.size());
    }
}

// The file is a single chunk of 1 MiB, so each case is decided by one scripted answer. A 204
// accepts the chunk whether or not its front can be read; an unreadable front leaves the known one
// at 0 and is no error.
TEST_F(BesideWireTest, RangeAnswersOtherThanAFront) {
    admit_upload(MiB, engine::UntilMode::On, 0);
    struct Case {
        const char* name;
        Script answer;
        std::optional<std::string> error;  // none: accepted, front unchanged
    } cases[] = {
        {"no front", {204, "", "", {}}, std::nullopt},
        {"a front with a letter", {204, "", "", {{"x-vantoro-front", "12a"}}}, std::nullopt},
        {"a negative front", {204, "", "", {{"x-vantoro-front", "-5"}}}, std::nullopt},
        {"a success with a body",
         {200, "{}", "application/json", {}},
         "127.0.0.1:{port} did not take the range sent: it answered 200 OK, not 204 No Content"},
        {"a refusal", {403, R"({"error":{"code":"nope","message":"Not yours."}})"}, "Not yours."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->queue_fault(kRangePath, c.answer);
        auto lanes = range_lanes(MiB, MiB);
        put_range(*lanes);
        if (c.error) {
            auto e = lanes->error.take();
            ASSERT_TRUE(e);
            EXPECT_EQ(e->to_string(), with_port(*c.error));
            // A chunk that was not accepted adds nothing to the count.
            EXPECT_EQ(lanes->bytes.load(), 0u);
        } else {
            EXPECT_FALSE(lanes->error.holds());
            EXPECT_EQ(lanes->front.load(), 0u);
            EXPECT_EQ(lanes->bytes.load(), MiB);
        }
    }
}

// An item that the session has not opened yet makes the lane wait and ask for the same chunk
// again. The order is ask, wait, ask, wait: the stop is raised in the second wait, so there are
// two requests, two waits of the same length and no third request.
TEST_F(BesideWireTest, ASessionNotReadyIsAskedAgainUntilAStop) {
    admit_upload(2 * MiB, engine::UntilMode::NotYetKnown,
                 0);  // the session has not opened the item
    auto lanes = range_lanes(2 * MiB, MiB);
    FakePace pace;
    pace.on_sleep = [&](size_t n) {
        if (n == 2) lanes->lane_stop = true;
    };
    // The fake pacer returns at once from each wait and calls on_sleep within it, so the stop
    // lands at an exact point without a second thread.
    lanes->pacer = pace.pace();
    put_range(*lanes);
    EXPECT_FALSE(lanes->error.holds());
    EXPECT_EQ(pace.sleeps, (std::vector<Millis>{kSessionNotReadyWait, kSessionNotReadyWait}));
    EXPECT_EQ(requests_to("range").size(), 2u);
    EXPECT_EQ(lanes->bytes.load(), 0u);
}

// Downloads of one 10 MiB file by content lanes. The test plays the wire route through the share:
// its counter says how far that route holds the file from the start, and its position and filled
// ranges are what the lanes report back.
class ContentLanesTest : public TicketTest {
  protected:
    void SetUp() override {
        TicketTest::SetUp();
        http = client();
        file = served / "big.bin";
        write_file(file, random_bytes(10 * MiB, 8));
        ApiTicket t;
        t.secret = "down";
        t.path = file;
        api->admit(t);
        part = local / ".big.bin.vantoro-part";
        // The part file must exist at its full size before a lane runs, as units are written at
        // their own offsets, the last one first.
        write_file(part, std::vector<uint8_t>(10 * MiB, 0));
        lanes = std::make_unique<ContentLanes>(http, never);
        // For this size and two lanes the unit comes to 1 MiB, which the ranges expected below
        // depend on.
        lanes->units.emplace(10 * MiB, download_unit(10 * MiB, 2));
        lanes->file = DownloadEntry{std::nullopt, "", local / "big.bin", 10 * MiB};
        lanes->share = share;
        lanes->secret = "down";
        lanes->part = part;
        lanes->lane_id = 3;
        struct stat st{};
        ::stat(file.c_str(), &st);
        // The source names the version of the file as size and modification time in whole seconds,
        // such as "10485760:1700000000". It has to agree with the served file, or the server
        // answers that the file changed.
        lanes->source = std::to_string(10 * MiB) + ":" + std::to_string(st.st_mtim.tv_sec);
    }

    HttpsClient http;
    std::atomic<bool> never{false};
    std::shared_ptr<engine::RouteShare> share = std::make_shared<engine::RouteShare>();
    std::unique_ptr<ContentLanes> lanes;
    std::filesystem::path file, part;
};

// The units starting at 9, 8, 7, 6 and 5 MiB are fetched. The next one, 4-5 MiB, ends where the
// wire route's half ends, so the lanes stop after five requests.
TEST_F(ContentLanesTest, UnitsComeFromTheEndUntilTheWireRouteHoldsThem) {
    share->counter = 5 * MiB;  // the wire route holds the first half
    fetch_lane_content(*lanes);
    EXPECT_FALSE(lanes->error.holds());
    const auto asked = requests_to("content");
    ASSERT_EQ(asked.size(), 5u);
    EXPECT_EQ(asked[0].header("Range"), "bytes=9437184-10485759");
    EXPECT_EQ(asked[1].header("Range"), "bytes=8388608-9437183");
    EXPECT_EQ(asked[0].header("x-vantoro-lane"), "3");
    EXPECT_EQ(asked[0].header("x-vantoro-source"), lanes->source);
    EXPECT_EQ(lanes->bytes.load(), 5 * MiB);
    // Five units were never handed out, yet none is offered: reaching the wire route closes the
    // queue for all lanes.
    EXPECT_FALSE(lanes->units->take());  // no lane takes another unit
    std::lock_guard lk(share->lock);
    // The position is the start of the lowest whole unit fetched, here the point where the two
    // routes meet.
    EXPECT_EQ(share->position, 5 * MiB);
    EXPECT_EQ(share->filled.size(), 5u);
    const auto want = read_file(file), got = read_file(part);
    EXPECT_TRUE(std::equal(want.begin() + 5 * MiB, want.end(), got.begin() + 5 * MiB));
}

TEST_F(ContentLanesTest, AnswersThatAreNotTheRangeFailTheLane) {
    struct Case {
        const char* name;
        std::optional<ContentFault> fault;
        std::string source;
        std::string error;
    } cases[] = {
        {"the whole file", ContentFault{ContentFault::WholeFile, 0}, "",
         "127.0.0.1:{port} did not send the range asked for"},
        {"another range", ContentFault{ContentFault::WrongRange, 0}, "",
         "127.0.0.1:{port} did not send the range asked for"},
        {"the range of a longer file", ContentFault{ContentFault::OtherTotal, 0}, "",
         "127.0.0.1:{port} sent a range of a file of 10485761 bytes where it listed 10485760"},
        {"a changed file", std::nullopt, "1:2", "the file changed on the server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh queue for each case, so that every one asks for the last unit, 9-10 MiB,
        // whatever the case before it took.
        lanes->units.emplace(10 * MiB, MiB);
        // The changed source stays set for later cases, so the case that uses it has to be the
        // last.
        if (!c.source.empty()) lanes->source = c.source;
        if (c.fault) api->queue_content_fault(*c.fault);
        fetch_lane_content(*lanes);
        auto e = lanes->error.take();
        ASSERT_TRUE(e);
        std::string want = c.error;
        if (auto at = want.find("{port}"); at != std::string::npos)
            want.replace(at, 6, std::to_string(server->port()));
        EXPECT_EQ(e->to_string(), want);
        EXPECT_EQ(lanes->bytes.load(), 0u);
    }
}

// A missing part file means the wire route has completed the download. The lane finds out only
// after it has asked for its first unit, hence the one request.
TEST_F(ContentLanesTest, APartFileTheWireRouteSavedEndsTheLanesWithoutAnError) {
    // The wire route finished and gave the part file its name.
    std::filesystem::rename(part, local / "big.bin");
    fetch_lane_content(*lanes);
    EXPECT_FALSE(lanes->error.holds());
    EXPECT_EQ(requests_to("content").size(), 1u);  // no lane takes another unit
    EXPECT_FALSE(lanes->units->take());
    EXPECT_EQ(lanes->bytes.load(), 0u);
    // The lane must not create the part file anew, or a stray one would be left beside the
    // finished file.
    EXPECT_FALSE(std::filesystem::exists(part));
}

// The server sends the first 300,000 bytes of the unit at 9 MiB and then stalls. Moving the
// counter to the end of the file makes the unit needless, and the lane has to leave the stalled
// answer by itself and still report the bytes it wrote.
TEST_F(ContentLanesTest, TheWirePassingMidUnitKeepsWhatArrived) {
    api->queue_content_fault({ContentFault::StallAfter, 300'000});
    std::thread lane([&] { fetch_lane_content(*lanes); });
    const auto want = read_file(file);
    // Waits until all 300,000 bytes are on disk. Moving the counter sooner could end the lane with
    // fewer and upset the exact numbers below.
    EXPECT_TRUE(test_time::eventually([&] {
        const auto got = read_file(part);
        return std::equal(want.begin() + 9 * MiB, want.begin() + 9 * MiB + 300'000,
                          got.begin() + 9 * MiB);
    }));
    {
        // The lane reads the share on its own thread. The lock is let go before the join, since a
        // lane waiting for it could never end.
        std::lock_guard lk(share->lock);
        share->counter = 10 * MiB;
    }
    lane.join();
    EXPECT_FALSE(lanes->error.holds());
    EXPECT_EQ(lanes->bytes.load(), 300'000u);
    std::lock_guard lk(share->lock);
    ASSERT_EQ(share->filled.size(), 1u);
    EXPECT_EQ(share->filled[0].start, 9 * MiB);
    EXPECT_EQ(share->filled[0].end, 9 * MiB + 300'000);
    EXPECT_EQ(share->position, engine::kUnknown);  // not a whole unit
}

// The whole text has to be a number: "12a" is no front rather than 12. One leading plus is taken,
// a space or a minus is not. The largest 64-bit value still reads, and one more than it gives none
// instead of wrapping to 0.
TEST(ReadFront, AnyNumberThatFitsIsAFrontHoweverItIsWritten) {
    const struct Case {
        std::optional<std::string> value;
        std::optional<uint64_t> front;
    } cases[] = {
        {"6291456", 6291456},
        {"+12", 12},
        // Leading zeros take any length; only the value must fit 64 bits.
        {"0000000000000000000000012", 12},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 12", std::nullopt},
        {"12a", std::nullopt},
        {"-5", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_front(c.value), c.front) << c.value.value_or("(none)");
}

}  // namespace
}  // namespace vantoro::receive::testing
