#pragma once
// Delta copy over HTTPS, prepared before a single file moves. A download
// matches the server's chunk list against the old local copy and leaves a
// reuse plan (".seed") beside the part file, which the transfer that follows
// copies from. An upload sends the local chunk list to the server's seed
// exchange, which builds what it can of the new file from its own copy.
// Neither ever decides whether the transfer happens.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/https_client.hpp"
#include "vantoro/receive/ticket_request.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::receive {

// Neither side's file is worth a delta below this size.
inline constexpr uint64_t kDeltaMinBytes = 8u << 20;
inline constexpr Millis kManifestPause{1'000};
inline constexpr Millis kSeedTimeout{3'600'000};
inline constexpr Millis kSeedPause{500};

// What an upload learned of its file while chunking it itself; handed to
// the upload route so the file need not be hashed twice.
struct FreshHash {
    int64_t mtime_s = 0;
    std::string blake3;  // 64 lower-case hex digits
    uint64_t size = 0;
    uint64_t modified_ns = 0;  // the exact version the hash belongs to

    bool operator==(const FreshHash&) const = default;
};

struct DeltaPrep {
    std::optional<FreshHash> fresh;
    // Download: the server's list; upload: the local file's list.
    std::optional<engine::delta::ChunkList> list;
    uint64_t reused = 0;
};

// The plan for downloading the ticket's file into `local` (the file's own
// path, where an older copy may lie), over `stored` (the old copy's kept
// list) when it fits.
Result<DeltaPrep> https_delta_download(const HttpsClient& client, const engine::Ticket& ticket,
                                       const std::filesystem::path& local,
                                       const std::optional<engine::delta::ChunkList>& stored,
                                       const engine::StepReport& report,
                                       const Pacer& pacer = real_pacer());

// The seed exchange for uploading `local`, chunked afresh unless `stored`
// fits its size and target.
Result<DeltaPrep> https_delta_upload(const HttpsClient& client, const engine::Ticket& ticket,
                                     const std::filesystem::path& local,
                                     const std::optional<engine::delta::ChunkList>& stored,
                                     const engine::StepReport& report,
                                     const Pacer& pacer = real_pacer());

// One seed answer: `reused` once the server has finished.
struct SeedAnswer {
    std::optional<uint64_t> reused;
    std::string step;  // "copy" is shown as reuse, anything else as server
    uint64_t done = 0;
    uint64_t total = 0;

    bool operator==(const SeedAnswer&) const = default;
};
Result<SeedAnswer> read_seed_answer(const json::Value& v);

// The exchange: the list first, then empty asks every 500 ms until the
// server says how much it reused. A server whose step and progress stand
// still for 30 s is given up as one that offers no seed (0 reused).
Result<uint64_t> seed_until_settled(const HttpsClient& client, const engine::Ticket& ticket,
                                    const engine::delta::ChunkList& list, int64_t mtime_s,
                                    const engine::StepReport& report, const Pacer& pacer);

}  // namespace vantoro::receive
