#pragma once
// Before a job works with a server, and when a link names one, the server is
// asked for its version once per run: it may need a newer program, be older
// than this program supports, or know of a newer program, which raises the
// update notice at most once per UTC day. Every failure to find out counts as
// no objection.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "vantoro/desktop/jobs/app_state.hpp"
#include "vantoro/receive/https_client.hpp"

namespace vantoro::desktop {

// A client for the server at `address` with this program's identification
// text; its failure as the outermost message only.
std::expected<receive::HttpsClient, std::string> client_for_server(std::string_view address);

// The verdict kept for `address` this run, or a fresh one. Blocks while the
// request runs (3 s for the answer, 3 s more for its body); never holds the
// state lock across it.
VersionVerdict check_server_version(AppState& state, const std::string& address);

// The body of the thread a link for a server starts: a refusing verdict
// becomes the notice, and the page is told.
void probe_server_thread(const std::string& address, std::shared_ptr<AppState> state);

inline constexpr std::chrono::milliseconds kVersionCheckTimeout{3000};

}  // namespace vantoro::desktop
