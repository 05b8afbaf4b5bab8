#pragma once
// Downloading a ticket's files over HTTPS: each file's byte ranges are cut
// into work units that several lanes fetch at once into the file's part file
// (the same one the transfer ports write), with the resume record beside it
// rewritten after every piece, so an interrupted download continues where
// it stopped. A reuse plan left by a delta step is copied in first.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/receive/https_client.hpp"
#include "vantoro/receive/ticket_https/rate_limit.hpp"
#include "vantoro/receive/ticket_request.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::receive {

struct DownloadEntry {
    std::optional<int64_t> mtime;  // the server's time, only compared and stored
    std::string remote_path;       // sent as "path"; empty for a single file
    std::filesystem::path target;
    uint64_t size = 0;
    // The folder the target lies below: its folders and side files are made
    // under it without following a link. Empty: the target's own folder.
    std::filesystem::path root{};
};

struct DownloadEnd {
    uint64_t bytes = 0;      // fetched by this call
    bool completed = false;  // every piece arrived and "done" was accepted
};

struct PartPaths {
    std::filesystem::path part;    // ".<name>.vantoro-part" beside the target
    std::filesystem::path resume;  // the part path with ".resume"
};
Result<PartPaths> resume_file_path(const std::filesystem::path& target);

// total / (8 × lanes), within 1 MiB to 8 MiB.
uint64_t download_unit(uint64_t total, uint64_t lanes);

// Called with the running total of bytes held, from the lane threads.
using ByteProgress = std::function<void(uint64_t)>;

// Fetches every entry on `lanes` lanes (0 counts as 1) and tells the server
// "done" once everything arrived. A raised stop flag ends it early with
// completed false and no "done". The lanes share `limit` when one is given.
// Entries that would share a part file (one path listed twice, or listed
// where another keeps its side files) are refused before anything is
// written. A file moves into place only once its pieces read back as they
// arrived; pieces that changed are fetched again. On a full disk the part
// files of the files not finished are removed.
Result<DownloadEnd> ticket_download(const HttpsClient& client, std::string_view secret,
                                    std::vector<DownloadEntry> entries, uint64_t lanes,
                                    const std::atomic<bool>& stop, const ByteProgress& progress,
                                    const Pacer& pacer = real_pacer(), RateLimit* limit = nullptr);

// POST done (30 s).
Result<void> post_done(const HttpsClient& client, std::string_view secret);

}  // namespace vantoro::receive
