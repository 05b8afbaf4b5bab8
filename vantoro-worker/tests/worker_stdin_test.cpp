// The worker program with jobs it cannot run: the exact outcome line, exit
// code 1, nothing on disk, whatever the reader of standard output does.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scratch.hpp"
#include "support/worker_process.hpp"

using namespace vantoro::desktop::test_support;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;

namespace {

// Runs the real worker program on input it must turn down and checks what a caller can see: the
// line on standard output, the exit code and the disk. This helper builds the expected line, in
// which the error is the one part that varies; it is pasted in without escaping, so it must not
// need any. The tests hand their input to run_worker and compare the finished run. Each of these
// jobs fails before a transfer starts, so no server is needed.
std::string failed_line(const std::string& error) {
    return R"({"ok":false,"verified":null,"blake3":null,"bytes":0,"resumed_bytes":0,)"
           R"("reused_bytes":0,"seconds":0.0,"error":")" +
           error + R"(","no_answer":false})" + "\n";
}

// A missing folder counts as a failure, not as empty. is_directory has to come first, since
// is_empty throws on a path that does not exist.
bool empty_folder(const fs::path& p) {
    return fs::is_directory(p) && fs::is_empty(p);
}

TEST(WorkerInput, UnusableJobsEndInTheirOutcomeLineAndExitOne) {
    ts::ScratchDir dir;
    // Named but not created, so if it exists after a run, the worker made it.
    const fs::path dest = dir / "dest";
    const std::string local = dest.string();
    struct Case {
        std::string input;
        std::string error;
    };
    // The rows follow the stages of reading: text that is not UTF-8 is turned down before the JSON
    // is parsed, and the last two are well-formed jobs that fail on their ticket. Columns count
    // from 1 and point just past the input: {"ticket": has ten characters, so its end is column
    // 11.
    const Case cases[] = {
        {"", "the job is not readable: unexpected end of input at line 1 column 1"},
        {std::string("{\"ticket\":\"\xff\",\"local\":\"x\"}"),
         "no job given: the job is not UTF-8 text"},
        {"{\"ticket\":", "the job is not readable: unexpected end of input at line 1 column 11"},
        {R"({"ticket":"a","ticket":"b","local":")" + local + R"("})",
         "the job is not readable: duplicate field `ticket`"},
        {R"({"ticket":"a","local":")" + local + R"(","lanes":-4})",
         "the job is not readable: invalid value: negative integer, expected u64"},
        {R"({"ticket":"a","local":")" + local + R"(","max_rate_bps":2.5})",
         "the job is not readable: invalid type: float, expected u64"},
        {R"({"ticket":"a"})", "the job is not readable: missing field `local`"},
        {R"({"ticket":"a","local":""})",
         "the job is not readable: invalid value: an empty path, expected a `local` path"},
        {R"({"ticket":"not a ticket!","local":")" + local + R"("})",
         "this does not look like a transfer ticket: invalid base64 length"},
        {R"({"ticket":"e30","local":")" + local + R"("})",
         "this transfer ticket is not readable: missing field `v`"},
    };
    for (const auto& c : cases) {
        // A fresh home for each row, so files left by one run cannot be blamed on the next.
        ts::ScratchDir home;
        fs::create_directories(home / "state");
        WorkerCall call;
        call.input = c.input;
        // Both variables point into the scratch folder, which keeps the worker away from the real
        // user's state and makes its writes visible here.
        call.env = {{"HOME", home.path().string()}, {"XDG_STATE_HOME", (home / "state").string()}};
        const WorkerRun run = run_worker(call);
        EXPECT_EQ(run.exit_code, 1) << c.input;
        // Equality with the line and its newline also shows that nothing else went to standard
        // output.
        EXPECT_EQ(run.out, failed_line(c.error)) << c.input;
        EXPECT_FALSE(fs::exists(dest)) << c.input;
        EXPECT_TRUE(empty_folder(home / "state")) << c.input;
    }
}

TEST(WorkerInput, AReaderThatLeavesEarlyChangesNeitherOutcomeNorExitCode) {
    WorkerCall call;
    call.input = R"({"ticket":"a"})";
    // Writing to a pipe nobody reads raises SIGPIPE, which by default ends the process. Signal 0
    // together with exit code 1 shows that the worker outlives the failed write and still reports
    // its own result.
    call.close_stdout_at_once = true;
    const WorkerRun run = run_worker(call);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 1);
}

// Any other first argument opens the window: the window tests check that.
TEST(WorkerInput, ArgumentsAfterTheSwitchStillRunTheWorker) {
    WorkerCall extra;
    extra.args = {"--transfer-worker", "ignored"};
    // An empty object has no ticket, so the worker ends with 1 as soon as it has read its job.
    extra.input = "{}";
    EXPECT_EQ(run_worker(extra).exit_code, 1);
}

}  // namespace
