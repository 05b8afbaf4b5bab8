/*
 * Decides before a one-file send whether the server's copy makes it needless or calls for a
 * question. check_one_file_send asks the server through a replaceable lookup, compares checksums
 * where both sides have one, and then skips the job, pauses it with a question or lets it go on.
 * The progress callbacks pass back whether the job is still active, which is how a stop is
 * reported to the long reads.
 */
#include "vantoro/desktop/run/one_file_check.hpp"

#include <limits>

#include "vantoro/desktop/run/job_helpers.hpp"
#include "vantoro/desktop/store/checksums.hpp"
#include "vantoro/engine/engine.hpp"

namespace vantoro::desktop {

Result<std::optional<RemoteFile>> ask_ticket_server_for_file(
    const engine::Ticket& ticket, uint64_t local_size, bool checksum,
    const std::function<bool(uint64_t, uint64_t)>& progress) {
    auto client = VT_TRY(receive::ticket_client(ticket));
    if (!checksum) return receive::remote_file(client, ticket, local_size, false);
    return receive::wait_for_remote_file(client, ticket, local_size, progress);
}

std::string reading_to_compare_text(std::string_view what, uint64_t done, uint64_t total) {
    return "Reading " + std::string(what) +
           " to compare: " + std::to_string(progress_percent(done, total)) + "%";
}

uint64_t progress_percent(uint64_t done, uint64_t total) {
    // An empty file counts as fully read, which also avoids a division by zero.
    if (total == 0) return 100;
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    // Capped instead of wrapping around. 50 of 200 gives 5000 / 200 = 25, and the division rounds
    // down, so 199 of 200 shows 99.
    const uint64_t product = done > max / 100 ? max : done * 100;
    return product / total;
}

std::string reading_progress_text(uint64_t done, uint64_t total) {
    return reading_to_compare_text("your copy", done, total);
}

std::string server_copy_progress_text(uint64_t done, uint64_t total) {
    return reading_to_compare_text("the server's copy", done, total);
}

std::string one_file_question(bool compared, uint64_t local_size, const RemoteFile& remote) {
    // Known to differ, by checksum or by size. An unknown size is no proof, so it falls through to
    // the reasons why no comparison was possible.
    if (compared || (remote.bytes && *remote.bytes != local_size))
        return "The server already has a different file with this name. Replace it, or keep the "
               "server's?";
    const std::string tail =
        ", so Vantoro cannot tell whether the files are identical. Send yours and replace it, or "
        "keep the server's?";
    const std::string why = remote.checksum_unavailable.value_or("");
    if (why == "disabled") return "This server has file comparison turned off" + tail;
    if (why == "notStored")
        return "The server does not have a checksum for its copy and is not set to create one" +
               tail;
    if (why == "unavailable") return "The server could not create a checksum for its copy" + tail;
    return "Vantoro cannot tell whether the files are identical. Send yours and replace it, or "
           "keep the server's?";
}

// True lets the run go on to the worker, false means the job has been skipped or paused here.
// Without a readable ticket, a local stamp or an answer from the server the send goes on
// unchecked; a check that cannot be made does not fail the job.
bool check_one_file_send(AppState& state, const Job& job) {
    IfExists mode;
    {
        auto lock = state.lock();
        mode = lock->settings.if_exists;
    }
    if (mode == IfExists::Replace) return true;
    for (const auto& name : job.replace)
        if (name == job.ticket.file_name) return true;
    // Both branches end in a temporary, which the const reference keeps alive until the function
    // returns.
    const RemoteFileLookup& lookup = state.runner.remote_file_lookup
                                         ? state.runner.remote_file_lookup
                                         : RemoteFileLookup(ask_ticket_server_for_file);
    if (!job.ticket_text) return true;
    const auto& ticket = job.ticket_text->read();
    auto stamp = engine::file_stamp(job.local);
    if (!ticket || !stamp) return true;

    const uint64_t id = job.id;
    set_job_phase(state, id, "Looking for the file on the server");
    const bool compare = mode == IfExists::Compare;
    auto answer = lookup(*ticket, stamp->size, compare, [&](uint64_t done, uint64_t total) {
        return set_phase_if_active(state, id, server_copy_progress_text(done, total));
    });
    if (!answer || !*answer) return true;
    const RemoteFile& remote = **answer;

    bool compared = false;
    // A missing remote size compares unequal, so the local file is not hashed then.
    if (remote.bytes == stamp->size && remote.checksum) {
        compared = true;
        auto mine = local_file_checksum(state.store, job.local, [&](uint64_t done, uint64_t total) {
            return set_phase_if_active(state, id, reading_progress_text(done, total));
        });
        if (mine && *mine == *remote.checksum) {
            mark_job_skipped(state, id);
            return false;
        }
    }
    // A stop asked for meanwhile is the worker step's to record.
    if (!set_phase_if_active(state, id, "")) return true;

    FileClash clash;
    clash.path = job.ticket.file_name;
    clash.local_bytes = stamp->size;
    clash.local_modified = stamp->modifiedNs / 1000000000;
    clash.remote_bytes = remote.bytes;
    clash.remote_modified = remote.modified_at;
    clash.checksum_unavailable = remote.checksum_unavailable;
    pause_with_question(state, id, job.ticket_text, {std::move(clash)}, {},
                        one_file_question(compared, stamp->size, remote));
    return false;
}

}  // namespace vantoro::desktop
