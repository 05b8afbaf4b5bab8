/*
 * Prepares a delta upload by describing the local file as a chunk list and letting the server work
 * out how much of it can be reused. https_delta_upload decides whether a delta applies, takes the
 * stored list or cuts a new one, then hands it to seed_until_settled. That function posts the list
 * once and repeats the request with an empty body until the server reports a reused figure. A
 * DeltaPrep returned as constructed means no delta is prepared, and errors are kept for failures
 * the caller has to see.
 */
#include <sys/stat.h>

#include <tuple>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/answers.hpp"
#include "vantoro/receive/delta/delta.hpp"
#include "vantoro/receive/delta/manifest.hpp"
#include "vantoro/receive/quiet_wait.hpp"
#include "vantoro/receive/server_version.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/json_record.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::receive {

namespace {

using engine::StepKind;
using engine::delta::ChunkList;

Error cannot_read(const std::filesystem::path& path, Error cause) {
    return std::move(cause).context("cannot read " + path.string());
}

// Serves both the first request, whose body is the encoded chunk list, and the later polls, whose
// body is empty.
Result<SeedAnswer> send_seed(const HttpsClient& client, const std::string& endpoint,
                             std::string_view secret, std::string body) {
    Request r = ticket_request(client, "POST", endpoint, secret, kSeedTimeout);
    set_header(r, "Content-Type", "application/octet-stream");
    set_body(r, std::move(body));
    return request_record(client, std::move(r), read_seed_answer);
}

// The local file's chunk list and whole-file hash, with the server asked for
// its manifest meanwhile so it can start on its side of the work.
Result<engine::delta::ChunkOutcome> chunk_for_seed(const HttpsClient& client,
                                                   const engine::Ticket& ticket,
                                                   const engine::platform::File& file,
                                                   uint32_t target, uint64_t size,
                                                   const engine::StepReport& report) {
    // The lambda borrows client and ticket by reference, so the thread must be joined before this
    // function returns.
    auto warm_up = spawn_named("vantoro-manifest", [&] { prefetch_manifest(client, ticket); });
    auto cut =
        engine::delta::chunk_and_hash(engine::delta::lend_file(file), target, true, size, report);
    // The join comes before cut is examined, so a failed read of the file also waits for the
    // thread. If the thread could not be started, chunking has gone ahead without the early
    // request.
    if (warm_up) (void)warm_up->join("the manifest request stopped unexpectedly");
    return cut;
}

}  // namespace

// Each field may be absent. An answer without "reused" means the server is still working, and the
// nested "checking" record is flattened into done and total.
Result<SeedAnswer> read_seed_answer(const json::Value& v) {
    SeedAnswer a;
    CheckingProgress checking;
    json::Record r("struct Answer");
    r.defaulted("reused", a.reused).defaulted("step", a.step).defaulted("checking", checking);
    VT_TRY(r.read(v));
    a.done = checking.done;
    a.total = checking.total;
    return a;
}

// Returns the server's reused figure, or 0 when its progress stands still for too long. Errors
// from a request are passed on unchanged.
Result<uint64_t> seed_until_settled(const HttpsClient& client, const engine::Ticket& ticket,
                                    const ChunkList& list, int64_t mtime_s,
                                    const engine::StepReport& report, const Pacer& pacer) {
    if (ticket.i.empty()) return fail("the ticket names no lane");
    // Lane 3 and time 1700000000 give "seed?lane=3&mtime=1700000000&progress=1". The polls use the
    // same string, so they ask about the same seed.
    const std::string endpoint = "seed?lane=" + std::to_string(ticket.i.front()) +
                                 "&mtime=" + std::to_string(mtime_s) + "&progress=1";
    const auto bytes = engine::delta::write_chunk_list(list);
    auto answer =
        VT_TRY(send_seed(client, endpoint, ticket.s, std::string(bytes.begin(), bytes.end())));
    // A server that never settles would hold the transfer back for good: one
    // whose step and progress stand still for the quiet limit offers no seed.
    QuietWatch<std::tuple<std::string, uint64_t, uint64_t>> quiet(pacer);
    for (;;) {
        // Presence decides here, not the value: a reused figure of 0 also settles the exchange.
        if (answer.reused) return *answer.reused;
        // The step is watched along with the numbers, so moving to a new step counts as progress
        // even if done and total stay the same.
        quiet.note({answer.step, answer.done, answer.total});
        (void)report(answer.step == "copy" ? StepKind::Reuse : StepKind::Server, answer.done,
                     answer.total);
        if (quiet.expired()) return 0;
        pacer.sleep(kSeedPause, nullptr);
        answer = VT_TRY(send_seed(client, endpoint, ticket.s, {}));
    }
}

Result<DeltaPrep> https_delta_upload(const HttpsClient& client, const engine::Ticket& ticket,
                                     const std::filesystem::path& local,
                                     const std::optional<ChunkList>& stored,
                                     const engine::StepReport& report, const Pacer& pacer) {
    DeltaPrep plain;
    struct stat st{};
    if (::stat(local.c_str(), &st) != 0) return fail(cannot_read(local, Error::os(errno)));
    const auto size = static_cast<uint64_t>(st.st_size);
    // The local checks come first, so a small or non-regular file never leads to the capability
    // question below.
    if (!S_ISREG(st.st_mode) || size < kDeltaMinBytes) return plain;
    if (!server_has_capability(client, "delta")) return plain;
    const auto modified = engine::modified_ns(st.st_mtim);
    if (!modified) return plain;
    // Whole seconds are sent, with the fraction dropped: 1700000000900000000 ns becomes
    // 1700000000.
    const auto mtime_s = static_cast<int64_t>(*modified / 1'000'000'000);
    const uint32_t target = engine::delta::chunk_target_for(size);

    DeltaPrep prep;
    // Chunk boundaries depend on the target size, so a list cut for another target or another file
    // size is not used.
    if (stored && stored->target == target && stored->size == size) {
        // Nothing has to be read in this case, so the comparison is reported as complete at once.
        if (!report(StepKind::Compare, size, size)) return plain;
        prep.list = *stored;
    } else {
        auto file = engine::platform::open_for_reading(local);
        if (!file) return fail(cannot_read(local, std::move(file).error()));
        auto cut = VT_TRY(chunk_for_seed(client, ticket, *file, target, size, report));
        prep.list = std::move(cut.list);
        // Filled in only when the file was hashed here. A stored list leaves it as constructed,
        // because no new hash exists.
        prep.fresh = FreshHash{mtime_s, hex_encode(*cut.file_hash), size, *modified};
    }
    if (!report(StepKind::Server, 0, 0)) return plain;
    auto reused = seed_until_settled(client, ticket, *prep.list, mtime_s, report, pacer);
    // A server without the seed endpoint counts as reusing nothing. The list and the fresh hash
    // are still returned, so the work of reading the file is not lost.
    if (!reused && !offers_no_delta(reused.error()))
        return std::unexpected(std::move(reused).error());
    prep.reused = reused ? *reused : 0;
    return prep;
}

}  // namespace vantoro::receive
