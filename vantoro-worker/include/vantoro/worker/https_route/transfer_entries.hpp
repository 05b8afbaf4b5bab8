#pragma once
// What an HTTPS transfer consists of, worked out before anything moves: the
// files with where each comes from and goes to, their total size, and the
// name the transfer is shown under.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/https_client.hpp"
#include "vantoro/receive/listing.hpp"
#include "vantoro/receive/ticket_https/download.hpp"
#include "vantoro/receive/ticket_https/upload.hpp"
#include "vantoro/util/error.hpp"
#include "vantoro/worker/contract/worker_job.hpp"

namespace vantoro::desktop {

struct TransferEntries {
    std::variant<std::vector<receive::UploadEntry>, std::vector<receive::DownloadEntry>> entries;
    uint64_t total = 0;
    std::string display_name;
};

// The last name of the ticket's `n` as text; "transfer" when it has none.
std::string transfer_display_name(const engine::Ticket& ticket);

// Where a single-file download lands: in `local` under a safe form of the
// shown name, whatever the server named it.
std::filesystem::path single_download_target(const engine::Ticket& ticket, const WorkerJob& job);

// One listed file of a folder download: its path must be plain names joined
// by "/", so it lands inside `destination` (or `held` when the job holds
// files that are already there).
Result<receive::DownloadEntry> build_download_entry(const std::filesystem::path& destination,
                                                    const WorkerJob& job,
                                                    const std::filesystem::path& held,
                                                    const receive::Listed& listed);

// One file of the send list, read from the chosen item it names.
Result<receive::UploadEntry> build_upload_entry(const WorkerJob& job, const std::string& name);

// The entries of the ticket's transfer: the server's listing for a download,
// the job's chosen items for a folder or multi-file upload, the job's `local`
// for a single-file upload. Nothing is written here.
Result<TransferEntries> prepare_transfer_entries(const receive::HttpsClient& client,
                                                 const engine::Ticket& ticket,
                                                 const WorkerJob& job);

}  // namespace vantoro::desktop
