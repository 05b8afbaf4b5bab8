#pragma once
// Whether a failed transfer try is worth another, how long to wait before it,
// and how the final error reads. A transfer runs at most 10 tries within one
// hour; a try that failed keeps what it moved, so the next one resumes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/util/error.hpp"

namespace vantoro::engine {

inline constexpr uint32_t kMostTries = 10;
inline constexpr uint64_t kRetryBudgetNs = 3600ull * 1'000'000'000;
// A job that continues an earlier attempt retries anything for this long.
inline constexpr uint64_t kContinuingGraceS = 90;
inline constexpr std::string_view kNoAnswerMessage = "the server did not answer; ask for a new one";

// Trying again cannot help: a missing file, a refused permission, a full disk
// or quota (by the error's system code), or one of the known phrases anywhere
// in the lower-cased text.
bool is_permanent_error(const Error& error);

// The other end of the transfer reported it: a peer link in the chain.
bool is_peer_error(const Error& error);

// Time, sleep and chance as the retries see them; tests run them on a fake clock.
struct RetrySeams {
    std::function<uint64_t()> now_ns;  // monotonic
    std::function<void(uint64_t ns)> sleep_ns;
    std::function<uint16_t()> random_u16;             // uniform over 0..65535
    std::function<void(std::string_view line)> note;  // one line, with its line feed
};

// The system's monotonic clock, sleep and random source, notes on standard error.
RetrySeams system_retry_seams();

// The pause after the failure of try `n` (1-based): min(2^min(n-1, 6), 60) s,
// shortened by up to a quarter as `random` says (0 none, 65535 a quarter).
double retry_pause_seconds(uint32_t try_number, uint16_t random);

// The tries of one transfer. Start times are taken when it is made.
class RetryRun {
  public:
    RetryRun(bool continuing, RetrySeams seams);

    struct Decision {
        enum class Kind : uint8_t { Done, Failed, Again };
        Kind kind = Kind::Done;
        std::optional<Error> error;  // Failed: the final error
    };

    // After each try: its result and the byte count its report gave. For
    // Again the note has been printed and the pause slept. A local refusal
    // ends at once as it is; any other failure before a byte moved and
    // without a word from the other end ends as the server's silence.
    Decision after_try(Result<void> result, uint64_t bytes);

    uint32_t try_number() const { return try_number_; }
    // At the end: the transfer failed without moving a byte, without a word
    // from the other end, and because the server could not be reached.
    bool no_answer(const Error& final_error) const;

  private:
    bool continuing_;
    RetrySeams seams_;
    uint64_t started_ns_;
    uint32_t try_number_ = 1;
    bool moved_ = false;
};

}  // namespace vantoro::engine
