/*
 * Finds out whether a file on disk matches the copy a server holds, and records the result on the
 * link offer the user is looking at. The server and the disk are read without the state lock. The
 * lock is taken briefly afterwards and the offer looked up again, since it may be gone or past
 * that step by then. The offer's compare word guards each write: "ask" lets the size lookup store
 * its numbers, "checking" lets the full comparison store a verdict. An identical result, or an
 * offer already marked starting, goes on to become a job.
 */
#include "vantoro/desktop/run/server_copy.hpp"

#include <sys/stat.h>

#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/link/offer_items.hpp"
#include "vantoro/desktop/run/one_file_check.hpp"
#include "vantoro/desktop/run/runner.hpp"
#include "vantoro/desktop/run/server_reports.hpp"
#include "vantoro/desktop/store/checksums.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/remote_file.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

namespace {

// Uses stat, so a symbolic link counts as the file it points to. A folder, a device or a missing
// path gives no size, and callers then skip the server request.
std::optional<uint64_t> regular_file_size(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

// The verdict from the sizes and the server's reason for giving no checksum.
std::string verdict_without_checksum(const FileClash& clash) {
    // Sizes come first: with 500 bytes there and 700 here the verdict is "different", even if the
    // reason was "disabled". Only equal sizes reach the reason below.
    if (!clash.remote_bytes || *clash.remote_bytes != clash.local_bytes) return "different";
    const std::string why = clash.checksum_unavailable.value_or("");
    if (why == "disabled") return "disabled";
    if (why == "unavailable") return "unavailable";
    if (why == "notStored") return "not-stored";
    return "unknown";
}

}  // namespace

bool offer_copy_progress_text(AppState& state, uint64_t offer, const fs::path& target,
                              uint64_t done, uint64_t total) {
    return set_compare_progress(state, offer, target, reading_progress_text(done, total));
}

bool report_server_copy_progress(AppState& state, uint64_t offer, const fs::path& target,
                                 uint64_t done, uint64_t total) {
    return set_compare_progress(state, offer, target, server_copy_progress_text(done, total));
}

void wait_for_server_copy(std::shared_ptr<AppState> state, uint64_t offer, const fs::path& target,
                          TicketText ticket_text) {
    spawn_job_report(ticket_text, "waiting", 0);
    const auto& ticket = ticket_text.read();
    auto size = regular_file_size(target);
    if (!ticket || !size) return;
    auto client = receive::ticket_client(*ticket);
    if (!client) return;
    auto answer = receive::remote_file(*client, *ticket, *size, false);
    if (!answer || !*answer) return;
    const receive::RemoteFile& remote = **answer;
    {
        auto lock = state->lock();
        LinkOffer* o = find_offer(*lock, offer);
        // The request ran without the lock, so a late answer is dropped if the offer has gone or
        // left the "ask" step.
        if (!o || o->compare != "ask" || !o->clash) return;
        // A missing size keeps the one already stored, while the modified time is overwritten
        // either way.
        if (remote.bytes) o->clash->remote_bytes = remote.bytes;
        o->clash->remote_modified = remote.modified_at;
    }
    pump_jobs(*state);
}

void compare_with_server_copy(std::shared_ptr<AppState> state, uint64_t offer, fs::path target,
                              TicketText ticket_text) {
    AppState& s = *state;
    spawn_job_report(ticket_text, "checking", 0);
    std::optional<receive::RemoteFile> answer;
    bool identical = false;
    const auto& ticket = ticket_text.read();
    auto size = regular_file_size(target);
    if (ticket && size) {
        if (auto client = receive::ticket_client(*ticket)) {
            auto got = receive::wait_for_remote_file(
                *client, *ticket, *size, [&](uint64_t done, uint64_t total) {
                    return report_server_copy_progress(s, offer, target, done, total);
                });
            if (got && *got) answer = std::move(**got);
        }
    }
    // Identity needs both a checksum and a size from the server. Without them the flag stays false
    // and the verdict comes from the sizes alone.
    if (answer && answer->checksum && answer->bytes) {
        // Read the size again: the file may have changed while the server read.
        auto now = regular_file_size(target);
        if (now && *now == *answer->bytes) {
            auto mine = local_file_checksum(s.store, target, [&](uint64_t done, uint64_t total) {
                return offer_copy_progress_text(s, offer, target, done, total);
            });
            // If the local read gives no checksum, the files count as not proven equal, never as
            // identical.
            identical = mine && *mine == *answer->checksum;
        }
    }

    // Filled under the lock but used after it is released, because create_job_from_offer takes the
    // state lock itself.
    std::optional<LinkOffer> copy;
    {
        auto lock = s.lock();
        LinkOffer* o = find_offer(*lock, offer);
        // The result belongs to one path. If the offer now points at another folder or file name,
        // or is no longer checking, nothing is written.
        if (!o || o->compare != "checking" || !o->local ||
            !same_path(*o->local / o->ticket.file_name, target))
            return;
        o->progress.reset();
        if (identical) {
            o->identical = true;
            copy = *o;
        } else {
            if (!o->clash) return;
            FileClash& clash = *o->clash;
            bool decided = false;
            if (answer) {
                clash.remote_bytes = answer->bytes ? answer->bytes : std::optional(o->ticket.size);
                clash.remote_modified = answer->modified_at;
                clash.checksum_unavailable = answer->checksum_unavailable;
                // Identical files were handled above, so a checksum at this point means the sizes
                // or checksums differ, or the local file could not be read.
                if (answer->checksum) {
                    o->compare = "different";
                    decided = true;
                }
            }
            // With no answer at all, the clash still holds any size from an earlier lookup, and
            // the verdict uses that.
            if (!decided) o->compare = verdict_without_checksum(clash);
            // A job was already asked for, so it is created whatever the verdict says.
            if (o->starting) copy = *o;
        }
    }
    if (copy) {
        auto made = create_job_from_offer(state, std::move(*copy));
        if (!made) s.lock()->notice = std::move(made.error());
    } else {
        spawn_job_report(ticket_text, "waiting", 0);
    }
    pump_jobs(s);
}

}  // namespace vantoro::desktop
