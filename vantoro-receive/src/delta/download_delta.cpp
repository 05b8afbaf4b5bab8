/*
 * Prepares an HTTPS download to reuse chunks of the file already at the target path. It waits for
 * the server's manifest, obtains a chunk list of the local file, matches the two and writes the
 * matching runs as a plan next to the part file. Each step that rules out reuse ends the work
 * early with what is known so far: an empty result before the manifest arrives, the server's list
 * afterwards. Errors are kept for a failed manifest request and for trouble with the part path,
 * the opened file or the plan.
 */
#include <sys/stat.h>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/delta/delta.hpp"
#include "vantoro/receive/delta/manifest.hpp"
#include "vantoro/receive/quiet_wait.hpp"
#include "vantoro/receive/server_version.hpp"

namespace vantoro::receive {

namespace {

using engine::StepKind;
using engine::delta::ChunkList;

uint64_t reused_by(const std::vector<engine::Reuse>& runs) {
    uint64_t sum = 0;
    for (const auto& r : runs) sum += r.len;
    return sum;
}

// The manifest once the server has it; none when it offers none or has
// stood still for too long.
Result<std::optional<Manifest>> wait_for_manifest(const HttpsClient& client,
                                                  const engine::Ticket& ticket,
                                                  const engine::StepReport& report,
                                                  const Pacer& pacer) {
    QuietWatch<uint64_t> quiet(pacer);
    for (;;) {
        auto answer = fetch_manifest(client, ticket);
        if (!answer) {
            // A refusal that means the server has no delta to offer becomes none, while any other
            // error goes up to the caller.
            if (offers_no_delta(answer.error())) return std::optional<Manifest>();
            return std::unexpected(std::move(answer).error());
        }
        switch (answer->kind) {
            case ManifestAnswer::Kind::Ready:
                return std::optional<Manifest>(std::move(answer->manifest));
            case ManifestAnswer::Kind::NotAvailable:
                return std::optional<Manifest>();
            case ManifestAnswer::Kind::Computing:
                break;
        }
        // Noted before the expiry check, because the watch cannot expire until it has seen a
        // value. If done stays at 40 for 30 s the wait ends; a change to 41 at 29 s starts the 30
        // s again.
        quiet.note(answer->progress.done);
        if (!report(StepKind::Server, answer->progress.done, answer->progress.total) ||
            quiet.expired())
            return std::optional<Manifest>();
        pacer.sleep(kManifestPause, nullptr);
    }
}

}  // namespace

Result<DeltaPrep> https_delta_download(const HttpsClient& client, const engine::Ticket& ticket,
                                       const std::filesystem::path& local,
                                       const std::optional<ChunkList>& stored,
                                       const engine::StepReport& report, const Pacer& pacer) {
    DeltaPrep plain;
    struct stat st{};
    // Checked before any request goes out, so a missing, irregular or small local file costs no
    // round trip.
    if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) < kDeltaMinBytes)
        return plain;
    if (!server_has_capability(client, "delta")) return plain;
    if (!report(StepKind::Server, 0, 0)) return plain;
    auto manifest = VT_TRY(wait_for_manifest(client, ticket, report, pacer));
    if (!manifest) return plain;

    DeltaPrep with_list;
    with_list.list = manifest->list;
    const uint64_t size = manifest->list.size;
    if (size < kDeltaMinBytes) return with_list;

    // A download already under way keeps the plan it started with.
    const auto part = VT_TRY(engine::part_file_path(local));
    // Once pieces are held, nothing is matched or written again; reused stays at its default if no
    // plan can be read.
    auto held = engine::load_resume_state(part, size, manifest->mtime);
    if (held && !held->empty()) {
        if (auto plan = engine::read_seed_plan(part, size, manifest->mtime))
            with_list.reused = reused_by(plan->runs);
        return with_list;
    }

    auto old_file = engine::platform::open_for_reading(local);
    if (!old_file) return with_list;
    // Read from the open file, since the path may have been replaced after the first check.
    const struct stat old = VT_TRY(old_file->stat());
    if (!S_ISREG(old.st_mode) || old.st_size == 0) return with_list;
    const auto old_size = static_cast<uint64_t>(old.st_size);

    ChunkList old_list;
    // A stored list spares reading the whole file, but only when its target and size both agree.
    if (stored && stored->target == manifest->list.target && stored->size == old_size) {
        if (!report(StepKind::Compare, old_size, old_size)) return with_list;
        old_list = *stored;
    } else {
        auto cut = engine::delta::chunk_and_hash(engine::delta::lend_file(*old_file),
                                                 manifest->list.target, false, old_size, report);
        if (!cut) return with_list;
        old_list = std::move(cut->list);
    }
    auto runs = engine::delta::match_chunks(manifest->list.entries, old_list.entries);
    if (runs.empty()) return with_list;
    // Summed here because the runs are moved into the plan next.
    with_list.reused = reused_by(runs);

    auto plan = VT_TRY(engine::delta::plan_over_basis(manifest->list, manifest->mtime,
                                                      std::move(runs), local, old));
    const std::string text = VT_TRY(engine::plan_to_json(plan));
    VT_TRY(engine::error_with_path_context(
        engine::write_file_atomically(
            engine::seed_path(part),
            std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())),
        part));
    return with_list;
}

}  // namespace vantoro::receive
