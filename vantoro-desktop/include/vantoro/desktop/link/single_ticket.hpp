#pragma once
// A folder send hands its large files to jobs of their own: for each regular
// file of at least 8 MiB the server issues a one-file upload ticket, which is
// opened as an offer pointed at the local file and made a job that replaces
// the server's copy without asking.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vantoro/desktop/jobs/app_state.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/https_client.hpp"

namespace vantoro::desktop {

inline constexpr uint64_t kSingleTicketMinBytes = 8u << 20;
inline constexpr receive::Millis kSingleTicketTimeout{30'000};

// `paths` are server-side relative paths: a chosen item's name, then the path
// inside it, "/"-separated. Answers those whose files became jobs, in order.
// Never fails: any problem leaves a file out. A file is opened beneath its
// chosen item without following links. Call without the lock.
std::vector<std::string> request_single_ticket(const std::shared_ptr<AppState>& state,
                                               const receive::HttpsClient& client,
                                               const engine::Ticket& folder_ticket,
                                               const std::vector<std::filesystem::path>& items,
                                               const std::vector<std::string>& paths);

}  // namespace vantoro::desktop
