/*
 * Works out, before a transfer, how much of a copy already there can be reused. prepare_delta
 * picks the local file, loads a kept chunk list, runs the download or upload comparison and turns
 * its result into reused bytes, a hint and a list to keep. StepReporter prints the steps and can
 * call the comparison off. A comparison that fails or is called off only means that everything is
 * sent. keep_chunk_list belongs after the transfer, as it needs the outcome.
 */
#include "vantoro/worker/delta/delta_prep.hpp"

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/remote_file.hpp"
#include "vantoro/worker/contract/chunk_list_store.hpp"
#include "vantoro/worker/https_route/transfer_entries.hpp"
#include "vantoro/worker/route/lines.hpp"

namespace vantoro::desktop {

namespace {

using engine::StepKind;

bool is_download(const engine::Ticket& ticket) {
    return ticket.d == "download";
}

}  // namespace

// The carried rate is in bits per second and is held in bytes: 80,000,000 becomes 10,000,000. A
// rate of 0 can never trip the slow disk check, because nothing is below it.
StepReporter::StepReporter(uint64_t carried_bps, const receive::Pacer& pacer, Print print)
    : pacer_(pacer),
      print_(print ? std::move(print) : Print(print_line)),
      link_rate_(static_cast<double>(carried_bps) * 0.125) {}

// Returns false to ask the running step to stop; a line that is merely held back still returns
// true.
bool StepReporter::report(StepKind kind, uint64_t done, uint64_t total) {
    const auto now = pacer_.now();
    if (kind == StepKind::Compare && done < total) {
        if (!compare_start_) compare_start_ = now;
        const double x =
            std::max(0.0, std::chrono::duration<double>(now - *compare_start_).count());
        // The disk has to read at least three times as fast as the link carries. With a link of
        // 10,000,000 bytes a second, 200,000,000 bytes compared in 10 seconds make 20,000,000 a
        // second, less than 30,000,000, so the comparison is called off once the grace has passed.
        if (x >= std::chrono::duration<double>(kSlowDiskGrace).count() &&
            link_rate_ * 3.0 > static_cast<double>(done) / x) {
            slow_disk_ = true;
            return false;
        }
    }
    // A new kind of step and the last line of a step (done equal to total) get past the gap, so no
    // step goes unseen.
    if (last_at_ && last_kind_ == kind && now - *last_at_ < kStepLineGap && done < total)
        return true;
    print_at(now, kind, done, total);
    return true;
}

void StepReporter::print_now(StepKind kind, uint64_t done, uint64_t total) {
    print_at(pacer_.now(), kind, done, total);
}

void StepReporter::print_at(receive::Clock::time_point now, StepKind kind, uint64_t done,
                            uint64_t total) {
    last_kind_ = kind;
    last_at_ = now;
    print_(engine::step_line(kind, done, total));
}

DeltaPrepared prepare_delta(const WorkerJob& job, const engine::Ticket& ticket,
                            const DeltaSeams& seams) {
    DeltaPrepared out;
    auto client = receive::ticket_client(ticket);
    if (!client) return out;
    const receive::Pacer& pacer = *seams.pacer;
    StepReporter reporter(job.carried_bps, pacer, seams.print);
    const engine::StepReport report = [&](StepKind kind, uint64_t done, uint64_t total) {
        return reporter.report(kind, done, total);
    };

    const bool download = is_download(ticket);
    out.file = download ? single_download_target(ticket, job) : std::filesystem::path(job.local);
    // Stamped before the comparison reads the file, so that its list is later kept under the state
    // it was made from.
    if (!download) out.before = engine::file_stamp(out.file);
    std::optional<engine::delta::ChunkList> kept;
    if (job.lists) kept = load_chunk_list(*job.lists, out.file);

    Result<receive::DeltaPrep> delta = receive::DeltaPrep{};
    if (download) {
        delta = receive::https_delta_download(*client, ticket, out.file, kept, report, pacer);
    } else {
        reporter.print_now(StepKind::Server, 0, 0);
        auto there =
            receive::remote_file(*client, ticket, out.before ? out.before->size : 0, false);
        // With no remote file, or no answer about one, `delta` stays an empty success: nothing is
        // reused and no note is printed.
        if (there && *there)
            delta = receive::https_delta_upload(*client, ticket, out.file, kept, report, pacer);
    }

    const auto print = seams.print ? seams.print : StepReporter::Print(print_line);
    if (reporter.printed_any()) print(engine::closing_step_line());
    // Asked before the error below, since a comparison that was called off may also come back as
    // an error and would then be reported as a failure.
    if (reporter.slow_disk()) {
        print(engine::note_line(
            "this disk reads slower than the connection carries; sending it all"));
        return DeltaPrepared{{}, 0, out.file, out.before, {}};
    }
    if (!delta) {
        print(engine::note_line("could not reuse the copy already there (" +
                                delta.error().to_string() + "); sending it all"));
        return DeltaPrepared{{}, 0, out.file, out.before, {}};
    }
    if (delta->reused != 0) print(engine::reused_line(delta->reused));
    out.reused = delta->reused;
    if (delta->fresh) {
        out.hint = UploadHint{engine::Stamp{delta->fresh->size, delta->fresh->modified_ns},
                              delta->fresh->blake3};
    }
    // An upload that started from a kept list has no need to save it again; a download's list
    // describes a new file and is always handed on.
    if (delta->list && (!kept || download)) out.keep = std::move(delta->list);
    return out;
}

void keep_chunk_list(const WorkerJob& job, const DeltaPrepared& prep, const Outcome& outcome) {
    if (!job.lists || !prep.keep) return;
    std::optional<engine::Stamp> stamp;
    // A download has no stamp from before, so its file is stamped now, and only if it was
    // verified; otherwise no stamp is left and nothing is saved. An upload's list goes under the
    // earlier stamp whatever the outcome.
    if (outcome.verified == true && !prep.before) {
        stamp = engine::file_stamp(prep.file);
    } else {
        stamp = prep.before;
    }
    if (!stamp) return;
    save_chunk_list(*job.lists, prep.file, stamp->size, stamp->modifiedNs, *prep.keep);
}

}  // namespace vantoro::desktop
