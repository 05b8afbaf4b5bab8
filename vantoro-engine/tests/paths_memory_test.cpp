/*
 * Exercises the stored record of past transfers at three levels: which folder it lives in, the
 * JSON text it is written as, and saves and lookups against real files. The file tests run in a
 * fixture that points XDG_STATE_HOME at a folder of their own, so calls given a folder and calls
 * that find it themselves reach the same paths.json. A save has to build on what that file holds,
 * so the tests look at the neighbouring records and at stray files as well as at the record just
 * saved.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "vantoro/engine/net/path_memory.hpp"
#include "vantoro/engine/session/path_choice.hpp"
#include "vantoro/util/clock.hpp"

namespace fs = std::filesystem;

namespace vantoro::engine {
namespace {

// Binary mode keeps the bytes as they are, which the unchanged-file check relies on. A missing
// file gives an empty string, not an error.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the next line
// can already read the file. The parent folder must exist; a failed open goes unreported.
void write_text(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

class PathMemoryFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id plus test name keeps test processes running side by side, and the tests
        // within one process, out of each other's folders.
        root_ = fs::temp_directory_path() /
                ("vantoro-paths-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that died before TearDown may have left a folder of
        // this very name.
        fs::remove_all(root_);
        fs::create_directories(root_);
        // Only root_ is created. A first save therefore has to make folder_ itself, and a test
        // that writes paths.json directly must create it beforehand.
        folder_ = root_ / "vantoro";
        // Every test of this process runs against its own state folder.
        ::setenv("XDG_STATE_HOME", root_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Names whatever a save left beside paths.json, such as a temporary file that was neither
    // renamed nor removed.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        // directory_iterator throws on a missing folder; here a missing folder simply means
        // nothing was left.
        if (!fs::exists(folder_)) return names;
        for (const auto& e : fs::directory_iterator(folder_)) {
            const std::string name = e.path().filename().string();
            if (name != "paths.json") names.push_back(name);
        }
        return names;
    }

    fs::path root_;
    // Must equal the folder derived from XDG_STATE_HOME, or the calls without a folder argument
    // would work on a different file than the assertions read.
    fs::path folder_;
};

// The first value that is not empty wins, in the order given. Only the third gets .local/state put
// in between; the first two are used as state folders directly.
TEST(StateFolder, Choice) {
    EXPECT_EQ(state_folder_in({"/x", "/l", "/h"}), fs::path("/x/vantoro"));
    EXPECT_EQ(state_folder_in({"", "/l", "/h"}), fs::path("/l/vantoro"));
    EXPECT_EQ(state_folder_in({"", "", "/h"}), fs::path("/h/.local/state/vantoro"));
    EXPECT_EQ(state_folder_in({"", "", ""}), std::nullopt);
}

TEST(PathMemoryText, WrittenForm) {
    PathMemory m;
    m["udp:192.0.2.7:7000"] = {125'000'000.5, 12.25, 4, 1'700'000'000, 3};
    // The shortest spelling decides between plain and exponent form: 1e+09 takes 5 characters
    // against 10 for 1000000000, while 125000000.5 is shorter without an exponent.
    m["udp:[2001:db8::5]:7000"] = {1e9, 0.5, 8, 0, 1};
    const std::string text = path_memory_text(m);
    EXPECT_EQ(text,
              "{\n"
              "  \"udp:192.0.2.7:7000\": {\n"
              "    \"rate\": 125000000.5,\n"
              "    \"min_rtt_ms\": 12.25,\n"
              "    \"lanes\": 4,\n"
              "    \"updated\": 1700000000,\n"
              "    \"runs\": 3\n"
              "  },\n"
              "  \"udp:[2001:db8::5]:7000\": {\n"
              "    \"rate\": 1e+09,\n"
              "    \"min_rtt_ms\": 0.5,\n"
              "    \"lanes\": 8,\n"
              "    \"updated\": 0,\n"
              "    \"runs\": 1\n"
              "  }\n"
              "}");
    EXPECT_EQ(parse_path_memory(text), m);
    // Shortest form that reads back exactly.
    PathMemory odd;
    // 0.1 + 0.2 is 0.30000000000000004 as a double. Written with six digits it would come back as
    // 0.3 and compare unequal.
    odd["k"] = {0.1 + 0.2, 1.0 / 3.0, 1, 1, 1};
    EXPECT_EQ(parse_path_memory(path_memory_text(odd)), odd);
}

TEST(PathMemoryText, AcceptedAndRefusedFiles) {
    const PathRecord r{2.5, 1, 4, 10, 2};
    struct Accepted {
        const char* text;
        PathRecord want;
    };
    // Named fields may come in any order and unknown ones are ignored; the array form goes by
    // position. The last two rows hold the largest values that fit: 2^32 - 1 for runs and 2^64 - 1
    // for lanes.
    const Accepted accepted[] = {
        {R"( {"k": {"runs":2,"updated":10,"lanes":4,"min_rtt_ms":1,"rate":2.5,"extra":[1]}} )", r},
        {R"({"k": [2.5, 1.0, 4, 10, 2]})", r},
        {R"({"k": [9, 9, 9, 9, 9], "k": [2.5, 1, 4, 10, 2]})", r},  // the later member wins
        {R"({"k": {"rate":2.5,"min_rtt_ms":1,"lanes":4,"updated":10,"runs":4294967295}})",
         {2.5, 1, 4, 10, 4294967295u}},
        {R"({"k": {"rate":2.5,"min_rtt_ms":1,"lanes":18446744073709551615,"updated":10,"runs":2}})",
         {2.5, 1, 18446744073709551615u, 10, 2}},
    };
    for (const auto& a : accepted) {
        auto m = parse_path_memory(a.text);
        ASSERT_TRUE(m.has_value()) << a.text;
        // The size is asserted first because at() throws when the key is missing.
        ASSERT_EQ(m->size(), 1u) << a.text;
        EXPECT_EQ(m->at("k"), a.want) << a.text;
    }
    // An empty object is a valid memory without records, distinct from the nullopt that refused
    // text gives.
    EXPECT_EQ(parse_path_memory("{}"), PathMemory{});

    // A repeated field inside a record is refused, although a repeated key outside it is not.
    // 4294967296 is one more than runs can hold, and 4.0 is refused because lanes must be written
    // as an integer. Array records need exactly five values, and text after the closing brace
    // spoils the whole file.
    const char* refused[] = {
        R"({"k": {"rate":2.5,"min_rtt_ms":1,"lanes":4,"updated":10}})",  // no runs
        R"({"k": {"rate":2.5,"rate":2.5,"min_rtt_ms":1,"lanes":4,"updated":10,"runs":2}})",
        R"({"k": {"rate":2.5,"min_rtt_ms":1,"lanes":4,"updated":10,"runs":4294967296}})",
        R"({"k": {"rate":2.5,"min_rtt_ms":1,"lanes":-4,"updated":10,"runs":2}})",
        R"({"k": {"rate":2.5,"min_rtt_ms":1,"lanes":4.0,"updated":10,"runs":2}})",
        R"({"k": {"rate":"2.5","min_rtt_ms":1,"lanes":4,"updated":10,"runs":2}})",
        R"({"k": {"rate":null,"min_rtt_ms":1,"lanes":4,"updated":10,"runs":2}})",
        R"({"k": [2.5, 1, 4, 10]})",
        R"({"k": [2.5, 1, 4, 10, 2, 0]})",
        R"({"k": [2.5, 1, 4, 10, 2]} x)",
        R"({"k": "fast"})",
        R"([["k", [2.5, 1, 4, 10, 2]]])",
        "",
        "{",
    };
    for (const char* text : refused) EXPECT_EQ(parse_path_memory(text), std::nullopt) << text;
}

TEST_F(PathMemoryFile, SavesCountRunsAndKeepOtherRecords) {
    const int64_t now = 1'700'000'000;
    ASSERT_TRUE(save_path_record_in(folder_, "udp:10.0.0.1:7000", 5e6, 2.0, 4, now));
    const PathMemory first = load_path_memory_in(folder_);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first.at("udp:10.0.0.1:7000"), (PathRecord{5e6, 2.0, 4, 1'700'000'000, 1}));

    ASSERT_TRUE(save_path_record_in(folder_, "udp:10.0.0.2:7000", 7e6, 3.0, 8, now));
    // One save before and nine here make 10 runs. The other fields are replaced, not averaged, so
    // the last pass (i = 8) leaves rate 6e6 + 8 and time 1'700'000'008.
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(save_path_record_in(folder_, "udp:10.0.0.1:7000", 6e6 + i, 1.5, 8, now + i));
    }
    const PathMemory m = load_path_memory_in(folder_);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.at("udp:10.0.0.1:7000"), (PathRecord{6e6 + 8, 1.5, 8, 1'700'000'008, 10}));
    EXPECT_EQ(m.at("udp:10.0.0.2:7000").runs, 1u);
    // Server addresses and rates are the user's own business.
    EXPECT_EQ(fs::status(folder_ / "paths.json").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);

    // A rate that is not a positive finite number leaves the file as it is.
    const std::string before = read_text(folder_ / "paths.json");
    for (double rate : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()}) {
        // An unusable rate is skipped and still reported as success, so the return value alone
        // doesn't prove that a record was written.
        ASSERT_TRUE(save_path_record_in(folder_, "udp:10.0.0.1:7000", rate, 1, 4, now));
        // Finds its folder through XDG_STATE_HOME, so it would change this same file if it let the
        // rate through.
        save_path_memory("udp:10.0.0.1:7000", rate, 1, 4);
    }
    EXPECT_EQ(read_text(folder_ / "paths.json"), before);
    // A round-trip time JSON cannot carry is written as 0, so the file stays readable.
    ASSERT_TRUE(save_path_record_in(folder_, "udp:10.0.0.3:7000", 1e6,
                                    std::numeric_limits<double>::quiet_NaN(), 4, now));
    EXPECT_EQ(load_path_memory_in(folder_).at("udp:10.0.0.3:7000").min_rtt_ms, 0.0);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(PathMemoryFile, UnacceptedFileCountsAsEmpty) {
    fs::create_directories(folder_);
    write_text(folder_ / "paths.json",
               R"({"udp:10.0.0.9:7000": {"rate":1,"min_rtt_ms":1,"lanes":4,"updated":1}})");
    EXPECT_TRUE(load_path_memory().empty());
    save_path_memory("udp:10.0.0.1:7000", 5e6, 2.0, 4);
    const PathMemory m = load_path_memory();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.at("udp:10.0.0.1:7000").runs, 1u);
}

TEST_F(PathMemoryFile, LookupAndApplyReadTheFile) {
    // The lookups take no time argument and use the real clock, so the records have to be dated
    // relative to it.
    const int64_t now = unix_now_s();
    fs::create_directories(folder_);
    PathMemory m;
    // The limit is 604'800 seconds. Ages of 604'700 and 604'900 leave 100 seconds on either side,
    // so a slow run cannot tip a record over it.
    m["udp:10.0.0.1:7000"] = {2e9, 1, 8, static_cast<uint64_t>(now - 604'700), 3};
    m["udp:10.0.0.2:7000"] = {2e9, 1, 8, static_cast<uint64_t>(now - 604'900), 3};
    write_text(folder_ / "paths.json", path_memory_text(m));

    const PathLookup recent = lookup_path_record("udp:10.0.0.1:7000");
    EXPECT_TRUE(recent.fresh);
    EXPECT_EQ(recent.rate, 2e9);
    const PathLookup old = lookup_path_record("udp:10.0.0.2:7000");
    EXPECT_FALSE(old.fresh);
    // A stale record still reports its rate. Callers must test fresh before using it, since a rate
    // above 0 doesn't mean the record counts.
    EXPECT_EQ(old.rate, 2e9);
    const PathLookup none = lookup_path_record("udp:10.0.0.3:7000");
    EXPECT_FALSE(none.fresh);
    EXPECT_EQ(none.rate, 0);

    XferOptions o;
    o.max_rate = 3.125e9;
    o.start_rate = 2.5e6;
    // 2e9 is under max_rate, so it is expected in full, and the start rate rises to 0.75 * 2e9 =
    // 1.5e9. It takes 8 lanes because 4 are enough only up to 1.5e9.
    const XferOptions fast = apply_path_memory("udp:10.0.0.1:7000", o);
    EXPECT_EQ(fast.lanes, 8u);
    EXPECT_DOUBLE_EQ(*fast.expect_rate, 2e9);
    EXPECT_DOUBLE_EQ(fast.start_rate, 1.5e9);
    const XferOptions stale = apply_path_memory("udp:10.0.0.2:7000", o);
    EXPECT_EQ(stale.lanes, 4u);
    EXPECT_FALSE(stale.expect_rate.has_value());
}

TEST_F(PathMemoryFile, XdgStateHomeEmptyFallsBackToLocalAppData) {
    ::setenv("XDG_STATE_HOME", "", 1);
    ::setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
    // This call reports no result here, so the place where the file turns up is the only evidence.
    // LOCALAPPDATA is unset straight afterwards to keep it from leaking into later tests.
    save_path_memory("udp:10.0.0.1:7000", 5e6, 2.0, 4);
    ::unsetenv("LOCALAPPDATA");
    EXPECT_TRUE(fs::exists(root_ / "local" / "vantoro" / "paths.json"));
}

TEST_F(PathMemoryFile, FailedSavesLeaveNoTemporaryFiles) {
    // The state folder cannot be made: a file sits where a parent should be.
    write_text(root_ / "blocker", "x");
    auto blocked = save_path_record_in(root_ / "blocker" / "vantoro", "k", 1e6, 1, 4, 1);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().message().starts_with("cannot create "))
        << blocked.error().to_string();
    EXPECT_NE(blocked.error().os_code(), 0);

    // The rename cannot replace paths.json: a folder of that name is in the way.
    fs::create_directories(folder_ / "paths.json" / "inside");
    // This save gets as far as the rename, so a temporary file already exists when it fails, and
    // the leftovers check below shows that it was removed.
    auto renamed = save_path_record_in(folder_, "k", 1e6, 1, 4, 1);
    ASSERT_FALSE(renamed.has_value());
    EXPECT_NE(renamed.error().os_code(), 0);
    EXPECT_TRUE(leftovers().empty());
    // Path memory failures never reach the transfer.
    save_path_memory("k", 1e6, 1, 4);
}

TEST_F(PathMemoryFile, ConcurrentSaversNeverLeaveAnUnreadableFile) {
    constexpr int kWriters = 8;
    constexpr int kSaves = 40;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> unreadable{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::ifstream in(folder_ / "paths.json", std::ios::binary);
            // No file exists until the first save completes; that is not an unreadable one and is
            // not counted.
            if (!in) continue;
            std::ostringstream s;
            s << in.rdbuf();
            reads.fetch_add(1);
            // A half-written file would show up here, as the parser refuses both empty and cut-off
            // text.
            if (!parse_path_memory(s.str())) unreadable.fetch_add(1);
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop changes it while the threads run. Each writer
        // keeps to its own key, so the savers compete for the file and not for a record.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kSaves; ++i) {
                auto r = save_path_record_in(folder_, "udp:10.0.0." + std::to_string(w) + ":7000",
                                             1e6 + i, 1, 4, 1'700'000'000);
                EXPECT_TRUE(r.has_value()) << r.error().to_string();
            }
        });
    }
    // The writers are joined before done is set, so the reader keeps polling for as long as saves
    // are running.
    for (auto& t : writers) t.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(unreadable.load(), 0) << "of " << reads.load() << " reads";
    // Overlapping saves may drop each other's records, but what is there reads whole.
    auto final_memory = parse_path_memory(read_text(folder_ / "paths.json"));
    ASSERT_TRUE(final_memory.has_value());
    // Whichever save came last wrote at least its own record, so the memory cannot be empty even
    // if others were dropped.
    EXPECT_FALSE(final_memory->empty());
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace vantoro::engine

namespace vantoro::engine {
namespace {

TEST(PathMemoryKey, StandardAddressText) {
    EXPECT_EQ(path_memory_key(*SocketAddress::parse("192.0.2.7:7000")), "udp:192.0.2.7:7000");
    // The address is normalised before it becomes a key, so different spellings of one address
    // share a record.
    EXPECT_EQ(path_memory_key(*SocketAddress::parse("[2001:db8:0:0::5]:7000")),
              "udp:[2001:db8::5]:7000");
    in6_addr a{};
    a.s6_addr[0] = 0xfe;
    a.s6_addr[1] = 0x80;
    a.s6_addr[15] = 1;
    // The scope id is part of the key: a link-local address such as fe80::1 can name different
    // hosts on different interfaces.
    EXPECT_EQ(path_memory_key(SocketAddress::v6(a, 7000, 3)), "udp:[fe80::1%3]:7000");
}

}  // namespace
}  // namespace vantoro::engine
