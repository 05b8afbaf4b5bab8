// vantoro-xfer as a program: a download cut short and run again takes only
// what is missing, unless it is told not to resume.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/scratch.hpp"
#include "vantoro/testserver/process.hpp"
#include "vantoro/testserver/transfer_server.hpp"
#include "vantoro/util/json_value.hpp"
#include "vantoro/util/time_units.hpp"

using namespace vantoro;
using namespace vantoro::testserver;
namespace ts = vantoro::engine::test_support;

namespace {

// A file that cannot be opened reads as empty text.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Both runs use this same command line, so the second finds what the first left in `into`.
std::vector<std::string> receive_argv(const TransferTicket& t, const std::filesystem::path& into) {
    return {VANTORO_XFER_PROGRAM, t.link(), "receive",   into.string(),
            "--transport",        "tcp",    "--streams", "2"};
}

// The bytes the report says were there already, or an error text.
std::string resumed_bytes_of(const std::filesystem::path& log) {
    std::istringstream lines(read_text(log));
    for (std::string line; std::getline(lines, line);) {
        // The log may hold other output; the first line that opens a JSON object decides the
        // result.
        if (!line.starts_with("{")) continue;
        auto report = json::parse(line);
        if (!report) return "bad report: " + report.error().to_string();
        const json::Value* ok = report->find("ok");
        if (!ok || ok->kind() != json::Kind::Bool || !ok->as_bool()) return "failed: " + line;
        const json::Value* resumed = report->find("resumed_bytes");
        if (!resumed || resumed->kind() != json::Kind::UInt) return "no resumed_bytes";
        return std::to_string(resumed->as_uint());
    }
    return "no report: " + read_text(log);
}

}  // namespace

TEST(XferProgram, ResumesAnInterruptedDownloadUnlessToldNotTo) {
    const size_t size = 24 * 1024 * 1024;
    const auto data = ts::random_bytes(size, 12);
    // Each pass has its own folder and server, so nothing saved by the resuming pass reaches the
    // other.
    for (const bool resume : {true, false}) {
        SCOPED_TRACE(resume ? "resume" : "--no-resume");
        ts::ScratchDir dir;
        ts::write_file(dir / "served.bin", data);
        std::filesystem::create_directory(dir / "got");
        auto server = TransferServer::start().value();
        TransferSpec spec;
        spec.path = dir / "served.bin";
        // Slows the 25,165,824 bytes down so that the kill lands in the middle of the download.
        spec.max_rate = 8'000'000;
        const TransferTicket t = server->issue(spec);

        // Cut short once the receiving side has saved what it has.
        {
            auto first = ChildProcess::spawn(receive_argv(t, dir / "got"), dir / "first.log");
            ASSERT_TRUE(first) << first.error().to_string();
            // Killed any earlier, the first run could leave nothing to resume from, and the second
            // would report 0.
            ASSERT_TRUE(ts::wait_for_resume_record(dir / "got")) << read_text(dir / "first.log");
            // SIGKILL cannot be caught, so the second run has only what was already saved.
            first->terminate(SIGKILL);
        }
        // The server must be done with the first run before the same ticket is used again.
        ASSERT_TRUE(server->wait_result(t, 10 * kSec));

        auto argv = receive_argv(t, dir / "got");
        if (!resume) argv.push_back("--no-resume");
        auto second = run_program(argv, dir / "second.log");
        ASSERT_TRUE(second) << second.error().to_string();
        const std::string resumed = resumed_bytes_of(dir / "second.log");
        if (resume) {
            EXPECT_NE(resumed, "0");
            // The size has eight digits, and every error text from resumed_bytes_of() is at least
            // nine characters long, so this fails on those as well.
            EXPECT_LT(resumed.size(), 9u) << resumed;  // a number below the size
        } else {
            EXPECT_EQ(resumed, "0");
        }
        // Resumed or started afresh, the finished file must match byte for byte.
        EXPECT_EQ(ts::read_file(dir / "got" / "served.bin"), data);
    }
}
