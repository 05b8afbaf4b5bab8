#pragma once
// Before a one-file send, the server is asked for its copy of the file: an
// identical copy needs no transfer, a different one (or one that cannot be
// compared) pauses the job with a question.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vantoro/desktop/jobs/app_state.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/remote_file.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::desktop {

// The lookup through the ticket's server (a RemoteFileLookup, see
// jobs/runner_calls.hpp): its own client for each question.
Result<std::optional<RemoteFile>> ask_ticket_server_for_file(
    const engine::Ticket& ticket, uint64_t local_size, bool checksum,
    const std::function<bool(uint64_t, uint64_t)>& progress);

// done × 100 ÷ total, saturating, 100 when the total is 0.
uint64_t progress_percent(uint64_t done, uint64_t total);
// "Reading {what} to compare: {pct}%".
std::string reading_to_compare_text(std::string_view what, uint64_t done, uint64_t total);
std::string reading_progress_text(uint64_t done, uint64_t total);
std::string server_copy_progress_text(uint64_t done, uint64_t total);

// The question for a server copy that is not known to be the same file.
// `compared`: sizes were equal and a checksum was given (then the checksums
// differed or the local one could not be made).
std::string one_file_question(bool compared, uint64_t local_size, const RemoteFile& remote);

// Runs the check for the job with its ticket; true when the worker should
// run, false when the job was settled here (identical: done; else paused
// with the question).
bool check_one_file_send(AppState& state, const Job& job);

}  // namespace vantoro::desktop
