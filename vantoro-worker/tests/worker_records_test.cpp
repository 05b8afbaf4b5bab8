// The job the worker reads and the outcome line it prints.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vantoro/worker/contract/outcome.hpp"
#include "vantoro/worker/contract/worker_job.hpp"

using namespace vantoro;
using namespace vantoro::desktop;

namespace {

// Checks the two JSON texts that pass between the worker and its caller. Job text goes through
// read_worker_job, which gives either a WorkerJob or an error, and worker_job_to_json makes the
// return trip; outcome_to_json and read_outcome do the same for the result. Good input is mostly
// checked by comparing whole structs, so a field that is dropped or changed shows up. Bad input is
// checked by its exact message, which makes the wording part of what must stay stable. The tests
// share no state and can run in any order.
TEST(WorkerJob, TicketAndLocalAloneTakeTheDefaults) {
    // The blanks around the object, the keys in reverse order and the unknown nested `other` are
    // deliberate: the reader has to skip an unknown value as a whole, not just a plain one.
    auto job = read_worker_job(R"(  {"local":"/tmp/x","ticket":"T","other":[1,{"a":2}]} )");
    ASSERT_TRUE(job) << job.error().to_string();
    // With just the two required fields set, equality also shows that the reader left each
    // remaining compared field at its struct default.
    WorkerJob want;
    want.ticket = "T";
    want.local = "/tmp/x";
    EXPECT_EQ(*job, want);
    EXPECT_EQ(job->transport, "auto");
    EXPECT_FALSE(job->lists);

    // A null `lists` reads the same as an absent one, so the same `want` serves for both.
    auto with_null = read_worker_job(R"({"ticket":"T","local":"/tmp/x","lists":null})");
    ASSERT_TRUE(with_null);
    EXPECT_EQ(*with_null, want);
}

TEST(WorkerJob, EveryFieldRoundTripsThroughTheWriter) {
    WorkerJob job;
    job.ticket = "vantoro://ticket/abc";
    job.local = "/home/ü/Downloads";
    job.items = {"/a", "/b c"};
    job.skip = {"b c/d"};
    // The largest 64-bit value catches a detour through a double, which would round
    // 18446744073709551615 up to 18446744073709551616.
    job.max_rate_bps = UINT64_MAX;
    job.lanes = 40;
    job.transport = "https";
    job.continuing = true;
    // Too large for 32 bits, so a narrower integer on either side would break the round trip.
    job.carried_bps = 20'000'000'000;
    job.hold = true;
    job.lists = "/state/lists";
    job.pinned = WorkerPin{"/home/ü/chosen", UINT64_MAX, 42};
    auto back = read_worker_job(worker_job_to_json(job));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, job);
    // Without a pin the key is not written, as before.
    job.pinned.reset();
    // The search covers the whole text, so no string in this job may itself contain the word
    // "pinned".
    EXPECT_EQ(worker_job_to_json(job).find("pinned"), std::string::npos);
}

TEST(WorkerJob, MalformedJobsAreRefusedWithTheReadersWords) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Number rows go by spelling as well as value: 1.0 and 1e2 are whole numbers but still count
    // as floats. 18446744073709551616 is one more than UINT64_MAX, which the round trip above
    // accepts.
    const Case cases[] = {
        {R"({"ticket":"T","local":"/L","ticket":"U"})", "duplicate field `ticket`"},
        {R"({"ticket":"T"})", "missing field `local`"},
        {R"({"ticket":"T","local":"/L","lanes":-1})",
         "invalid value: negative integer, expected u64"},
        {R"({"ticket":"T","local":"/L","lanes":1.0})", "invalid type: float, expected u64"},
        {R"({"ticket":"T","local":"/L","lanes":1e2})", "invalid type: float, expected u64"},
        {R"({"ticket":"T","local":"/L","max_rate_bps":18446744073709551616})",
         "invalid value: integer too large, expected u64"},
        {R"({"ticket":"T","local":"/L","lists":7})", "invalid type: integer, expected a string"},
        {R"({"ticket":"T","local":"/L","hold":"yes"})", "invalid type: string, expected a boolean"},
        {R"({"ticket":"T","local":"/L","pinned":{"beneath":"/c","device":1}})",
         "missing field `inode`"},
        {R"(["T","L"])", "invalid type: array, expected struct WorkerJob"},
        {R"({"ticket":"T","local":"/L"} x)", "trailing characters"},
        // A path that names nothing at all.
        {R"({"ticket":"T","local":""})", "invalid value: an empty path, expected a `local` path"},
    };
    for (const auto& c : cases) {
        auto job = read_worker_job(c.text);
        // An error can be read only from a failed result, so this check has to stop the test
        // before the next line asks for it.
        ASSERT_FALSE(job) << c.text;
        EXPECT_EQ(job.error().to_string(), c.error) << c.text;
    }
}

// A script may name any transport word (the route choice runs one it does
// not know over the wire) and a path relative to where it runs the worker.
TEST(WorkerJob, TransportWordsAndPathsAreTakenAsGiven) {
    struct Case {
        const char* transport;
        const char* local;
    };
    // An empty transport stays empty and does not turn into the default "auto", which is for an
    // absent key. A relative path and one with ".." come back unresolved.
    const Case cases[] = {
        {"HTTPS", "/L"}, {"quic", "/L"}, {"", "/L"}, {"auto", "downloads"}, {"udp", "a/../b"},
    };
    for (const auto& c : cases) {
        // The row's words are pasted in without escaping, so a row must not contain a quote or a
        // backslash.
        const std::string text = std::string(R"({"ticket":"T","local":")") + c.local +
                                 R"(","transport":")" + c.transport + R"("})";
        auto job = read_worker_job(text);
        ASSERT_TRUE(job) << text << ": " << job.error().to_string();
        EXPECT_EQ(job->transport, c.transport);
        EXPECT_EQ(job->local, c.local);
    }
}

TEST(OutcomeLine, WritesAllNineKeysInOrder) {
    Outcome o;
    o.ok = true;
    o.verified = true;
    o.blake3 = std::string(64, 'a');
    o.bytes = 1048576;
    o.resumed_bytes = 4096;
    o.reused_bytes = 0;
    o.seconds = 2.0;
    // The comparison is on the full text, which fixes the key order and the lack of spaces. A
    // whole number of seconds keeps its ".0", and an unset error is written as null, not left out.
    EXPECT_EQ(outcome_to_json(o),
              R"({"ok":true,"verified":true,"blake3":")" + std::string(64, 'a') +
                  R"(","bytes":1048576,"resumed_bytes":4096,"reused_bytes":0,"seconds":2.0,)"
                  R"("error":null,"no_answer":false})");

    // Context goes in front of its cause, joined by a colon. `verified` is null here, not false,
    // because nothing was checked.
    const Outcome early = failed_outcome(Error("cause").context("the job is not readable"));
    EXPECT_EQ(outcome_to_json(early),
              R"({"ok":false,"verified":null,"blake3":null,"bytes":0,"resumed_bytes":0,)"
              R"("reused_bytes":0,"seconds":0.0,"error":"the job is not readable: cause",)"
              R"("no_answer":false})");
}

TEST(OutcomeLine, SecondsTakeTheirShortestFormAndNonFiniteIsZero) {
    struct Case {
        double seconds;
        const char* text;
    };
    // The shortest form is the fewest digits that read back as the same double, so a third takes
    // sixteen 3s. JSON has no spelling for infinity or NaN, hence 0.0 for both.
    const Case cases[] = {{0.1, "0.1"},
                          {1.0 / 3.0, "0.3333333333333333"},
                          {1e21, "1e+21"},
                          {12345.0, "12345.0"},
                          {std::numeric_limits<double>::infinity(), "0.0"},
                          {std::nan(""), "0.0"}};
    for (const auto& c : cases) {
        Outcome o;
        o.seconds = c.seconds;
        const std::string line = outcome_to_json(o);
        // The key and the closing comma are part of the search, so 0.1 cannot match the start of a
        // longer number such as 0.12.
        EXPECT_NE(line.find(std::string("\"seconds\":") + c.text + ","), std::string::npos) << line;
    }
}

TEST(OutcomeLine, ReadsBackWhatItWritesAndRefusesMissingKeys) {
    Outcome o;
    o.verified = false;
    // The quotes and the line break have to be escaped: a raw line break would split the outcome
    // over two lines.
    o.error = "cannot create /tmp/ü: \"x\"\n";
    o.no_answer = true;
    o.seconds = 0.25;
    const std::string line = outcome_to_json(o);
    EXPECT_NE(line.find("/tmp/ü"), std::string::npos) << "non-ASCII text is written as UTF-8";
    auto back = read_outcome(line);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, o);

    // Four required keys are absent here, and the message names `bytes`, the first of them in the
    // table below.
    auto missing = read_outcome(R"({"ok":true})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing field `bytes`");
    const std::pair<const char*, const char*> required[] = {{"ok", "true"},
                                                            {"bytes", "9"},
                                                            {"resumed_bytes", "4"},
                                                            {"seconds", "1.5"},
                                                            {"no_answer", "false"}};
    // Each pass builds an object from four of the five pairs; without `ok` it starts
    // {"bytes":9,"resumed_bytes":4.
    for (const auto& [left_out, unused] : required) {
        std::string without;
        for (const auto& [key, value] : required) {
            // This compares addresses, not text. It works because both loops walk the same array,
            // so the same entry gives the same pointer.
            if (key == left_out) continue;
            without += (without.empty() ? "{\"" : ",\"") + std::string(key) + "\":" + value;
        }
        without += "}";
        auto refused = read_outcome(without);
        ASSERT_FALSE(refused) << without;
        EXPECT_EQ(refused.error().to_string(), std::string("missing field `") + left_out + "`");
    }
    // Only what the job's state needs is required; the rest reads as none.
    auto lean = read_outcome(
        R"({"ok":true,"bytes":9,"resumed_bytes":4,"seconds":1.5,"no_answer":false,"x":[{}]})");
    ASSERT_TRUE(lean) << lean.error().to_string();
    // The defaults left in `expected` stand for the absent `verified`, `blake3`, `reused_bytes`
    // and `error`.
    Outcome expected;
    expected.ok = true;
    expected.bytes = 9;
    expected.resumed_bytes = 4;
    expected.seconds = 1.5;
    EXPECT_EQ(*lean, expected);
    // A run that took no time says 0; null is no number of seconds.
    auto null_seconds =
        read_outcome(R"({"ok":false,"verified":null,"blake3":null,"bytes":0,"resumed_bytes":0,)"
                     R"("reused_bytes":0,"seconds":null,"error":null,"no_answer":false})");
    // The line holds other nulls that are allowed, so the f64 in the message ties the refusal to
    // `seconds`.
    ASSERT_FALSE(null_seconds);
    EXPECT_EQ(null_seconds.error().to_string(), "invalid type: null, expected f64");
}

}  // namespace
