#pragma once
// What a folder send does with the server's answer about names it already
// holds: sorting the answer into the job's name lists, waiting while a name
// is still arriving from another upload, moving names the server would not
// make room for into the kept ones, the records the question shows, and the
// progress texts shown while these steps run.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/desktop/jobs/app_state.hpp"
#include "vantoro/receive/clashes.hpp"

namespace vantoro::desktop {

// The local file's checksum, or none.
using ChecksumOf = std::function<std::optional<std::string>(const std::filesystem::path&)>;

struct SortedClashes {
    std::vector<std::string> same;
    std::vector<std::string> keep;
    std::vector<std::string> replace;
    std::vector<FileClash> records;
    std::optional<std::string> folder;  // the first name the server holds as a folder
};

// Sorts each clash, in the answer's order: a folder is only remembered; a
// name whose local file is not found is left out; equal sizes and equal
// checksums make it the same; else it is kept or replaced as listed, or
// becomes a record to ask about.
SortedClashes sort_server_clashes(const std::vector<std::filesystem::path>& items,
                                  const std::vector<receive::Clash>& clashes,
                                  const std::vector<std::string>& keep,
                                  const std::vector<std::string>& replace,
                                  const ChecksumOf& checksum);

// Only the entries that name, byte for byte, one of the files asked about,
// each once (the first entry wins): whatever else the server lists is never
// looked for on this computer.
receive::Found asked_names_only(receive::Found found,
                                const std::vector<receive::PlannedFile>& asked);

// The clash request, its answer cut to the names asked about.
Result<receive::Found> ask_server_clashes(const receive::HttpsClient& client,
                                          const engine::Ticket& ticket,
                                          const std::vector<receive::PlannedFile>& files,
                                          bool checksums);

// The same while the server is still computing checksums.
Result<receive::Found> wait_for_server_clashes(const receive::HttpsClient& client,
                                               const engine::Ticket& ticket,
                                               const std::vector<receive::PlannedFile>& files,
                                               const receive::CheckingCallback& progress,
                                               const receive::Pacer& pacer = receive::real_pacer());

// Given a percentage (none when the total is unknown), answers whether to go on.
using ArrivingProgress = std::function<bool(std::optional<uint64_t> percent)>;

// Asks again each second while a name of the answer is still arriving from
// another upload, for as long as that takes: the wait ends when nothing is
// arriving any more, when a request fails (giving the last answer) or when
// the callback says stop (giving none), which a pause or cancel makes it say.
std::optional<receive::Found> wait_for_pending_clashes(
    const receive::HttpsClient& client, const engine::Ticket& ticket,
    const std::vector<receive::PlannedFile>& files, receive::Found answer,
    const ArrivingProgress& progress, const receive::Pacer& pacer = receive::real_pacer());

// Names the server would not make room for: out of `replace` and `later`,
// into `keep` and `notAllowed` (once each). Under the caller's state lock.
void drop_decided_names(Job& job, const std::vector<std::string>& names);

// The record the question shows: the local file's size and time (0 and none
// when it is not found or unreadable), the server's from the clash.
FileClash make_file_clash(const std::vector<std::filesystem::path>& items, const std::string& name,
                          const receive::Clash* clash);

std::string replaced_files_note(size_t count);

// The phase texts of the folder checks; each sets the job's phase and
// answers whether the job still runs without a stop asked for.
bool waiting_progress_text(AppState& state, uint64_t job, std::optional<uint64_t> percent);
bool server_copies_progress_text(AppState& state, uint64_t job, uint64_t done, uint64_t total);
bool your_copy_progress_text(AppState& state, uint64_t job, const std::string& name, uint64_t done,
                             uint64_t total);

// The folder check's checksum: only with "compare", through the cache, its
// progress as the job's phase.
std::optional<std::string> compare_local_checksum(IfExists if_exists, AppState& state, uint64_t job,
                                                  const std::filesystem::path& path);

}  // namespace vantoro::desktop
