#include "vantoro/engine/retry/retry.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <thread>

#include "vantoro/engine/progress/line_format.hpp"
#include "vantoro/engine/session/transport.hpp"
#include "vantoro/engine/util/local_refusal.hpp"
#include "vantoro/proto/stderr_line.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/random.hpp"

namespace vantoro::engine {

namespace {

constexpr std::array<std::string_view, 26> kPermanentPhrases = {
    "permission denied",
    "no space left",
    "no such file",
    "not a regular file",
    "is a directory",
    "authentication",
    "publickey",
    "host key verification",
    "protocol version",
    "speaks version",
    "climbs out of the folder",
    "absolute path",
    "drive letter",
    "nul byte",
    "hash differs",
    "check failed",
    "key file",
    "ask for a new one",
    "is already there",
    "are reserved",
    "cannot be stored here",
    "update it and try again",
    "stopped by an administrator",
    "quota is full",
    "can't take more files",
    "one file where a set of files was expected",
};

// The system error codes that mean trying again cannot help: a missing path,
// a refused permission, a full disk, a full quota.
bool permanent_os_code(int code) {
    return code == ENOENT || code == EACCES || code == EPERM || code == ENOSPC || code == EDQUOT;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string whole_seconds(double seconds) {
    return std::to_string(static_cast<long long>(std::llround(seconds)));
}

}  // namespace

bool is_permanent_error(const Error& error) {
    for (const auto& link : error.links())
        if (link.kind == Error::Kind::Os && permanent_os_code(link.os_code)) return true;
    const std::string text = lower(error.to_string());
    return std::any_of(
        kPermanentPhrases.begin(), kPermanentPhrases.end(),
        [&](std::string_view phrase) { return text.find(phrase) != std::string::npos; });
}

bool is_peer_error(const Error& error) {
    return error.has_peer();
}

RetrySeams system_retry_seams() {
    RetrySeams s;
    s.now_ns = [] { return mono_now_ns(); };
    s.sleep_ns = [](uint64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); };
    s.random_u16 = [] {
        uint8_t bytes[2];
        fill_random(bytes);
        return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    };
    s.note = [](std::string_view line) { proto::write_stderr_line(line); };
    return s;
}

double retry_pause_seconds(uint32_t try_number, uint16_t random) {
    const uint32_t k = std::min<uint32_t>(try_number == 0 ? 0 : try_number - 1, 6);
    const double base = std::min(std::ldexp(1.0, static_cast<int>(k)), 60.0);
    return base * (1.0 - 0.25 * static_cast<double>(random) / 65535.0);
}

RetryRun::RetryRun(bool continuing, RetrySeams seams)
    : continuing_(continuing), seams_(std::move(seams)), started_ns_(seams_.now_ns()) {}

RetryRun::Decision RetryRun::after_try(Result<void> result, uint64_t bytes) {
    if (bytes != 0) moved_ = true;
    const uint64_t elapsed_ns = seams_.now_ns() - started_ns_;
    const bool in_grace = continuing_ && elapsed_ns / 1'000'000'000 < kContinuingGraceS;
    if (result) return {Decision::Kind::Done, std::nullopt};

    Error error = std::move(result).error();
    // What this side refused cannot change by trying again; it keeps its
    // own words.
    if (is_local_refusal(error)) return {Decision::Kind::Failed, std::move(error)};
    // A server that never took any data and never said why is not tried
    // again, unless the job is just continuing an earlier attempt: whether
    // it could not be reached or went silent after the session began.
    if (!in_grace && !moved_ && !is_permanent_error(error) && !is_peer_error(error))
        error = std::move(error).context(std::string(kNoAnswerMessage));
    if (is_permanent_error(error)) return {Decision::Kind::Failed, std::move(error)};
    if (try_number_ >= kMostTries)
        return {
            Decision::Kind::Failed,
            std::move(error).context("gave up after " + std::to_string(try_number_) + " tries")};

    const double pause = retry_pause_seconds(try_number_, seams_.random_u16());
    const auto pause_ns = static_cast<uint64_t>(pause * 1e9);
    if (elapsed_ns + pause_ns > kRetryBudgetNs)
        return {Decision::Kind::Failed,
                std::move(error).context("gave up after " +
                                         std::to_string(kRetryBudgetNs / 60'000'000'000) +
                                         " minutes of trying")};
    seams_.note(note_line("try " + std::to_string(try_number_) + " stopped (" + error.to_string() +
                          "); starting again in " + whole_seconds(pause) +
                          " s, keeping what is already there"));
    seams_.sleep_ns(pause_ns);
    ++try_number_;
    return {Decision::Kind::Again, std::nullopt};
}

bool RetryRun::no_answer(const Error& final_error) const {
    // Nothing moved and nothing was heard: the server was never reached, or
    // it went silent before a byte moved, which the error then says. Either
    // way the flag and the error's words agree, and the worker asks the
    // server another way whether the link still holds.
    return !moved_ && !is_peer_error(final_error) &&
           (is_server_not_reached(final_error) || final_error.message() == kNoAnswerMessage);
}

}  // namespace vantoro::engine
