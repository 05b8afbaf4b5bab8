/*
 * Asks a server for its version, judges it against this client and remembers the verdict by
 * address in AppState. check_server_version looks in that store first, asks over the network
 * without holding the state lock, then stores the verdict and may raise an update notice.
 * probe_server_thread wraps it for use on a thread and turns an incompatible server into a notice.
 */
#include "vantoro/desktop/jobs/version_check.hpp"

#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/receive/server_version.hpp"
#include "vantoro/version/identity.hpp"
#include "vantoro/version/rules.hpp"

namespace vantoro::desktop {

namespace {

// The server's version fields, or none on any failure.
std::optional<version::ServerVersion> ask_version(const receive::HttpsClient& client) {
    std::string base = client.address;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto request = receive::build_request(client, "GET", base + std::string(receive::kVersionPath));
    receive::set_timeout(request, kVersionCheckTimeout);
    auto answer = receive::send(client, std::move(request));
    if (!answer || answer->status() < 200 || answer->status() > 299) return std::nullopt;
    auto body = answer->read_body(kVersionCheckTimeout);
    if (!body) return std::nullopt;
    auto fields = json::read_document(*body, receive::read_server_version);
    if (!fields) return std::nullopt;
    return std::move(*fields);
}

// No answer gives the default verdict, the same as when there is nothing to report. Both too-old
// cases become Incompatible and carry a message, whereas ServerNewer carries the bare version,
// which the caller builds into its own sentence.
VersionVerdict decide(const receive::HttpsClient& client) {
    auto answer = ask_version(client);
    if (!answer) return {};
    auto verdict = version::check_server_version(client.identity, client.host, answer);
    using Kind = version::ServerVersionVerdict::Kind;
    switch (verdict.kind) {
        case Kind::ClientTooOld:
        case Kind::ServerTooOld:
            return {VersionVerdict::Kind::Incompatible, std::move(verdict.text)};
        case Kind::UpdateAvailable:
            return {VersionVerdict::Kind::ServerNewer, answer->version};
        case Kind::Nothing:
            break;
    }
    return {};
}

}  // namespace

std::expected<receive::HttpsClient, std::string> client_for_server(std::string_view address) {
    auto client = receive::https_client(address);
    if (!client) return std::unexpected(client.error().message());
    return std::move(*client);
}

VersionVerdict check_server_version(AppState& state, const std::string& address) {
    {
        auto lock = state.lock();
        auto known = lock->version_checks.find(address);
        if (known != lock->version_checks.end()) return known->second;
    }
    VersionVerdict verdict;
    if (auto client = client_for_server(address)) verdict = decide(*client);

    bool raised = false;
    {
        auto lock = state.lock();
        // Failed checks are stored too, so an address that gave no answer is not asked again while
        // its entry remains. Two threads may ask about the same address at once; the later result
        // replaces the earlier.
        lock->version_checks[address] = verdict;
        if (verdict.kind == VersionVerdict::Kind::ServerNewer) {
            // Whole days since the Unix epoch, so the day changes at midnight UTC. The saved day
            // is shared by all servers, which limits the notice to one a day, not one per server.
            uint64_t today = unix_now_secs() / 86400;
            if (lock->settings.update_notice_day < today) {
                lock->settings.update_notice_day = today;
                lock.save_settings();
                lock->update = "An update is available: Vantoro " + verdict.text +
                               ". Download: " + version::download_page();
                raised = true;
            }
        }
    }
    if (raised) publish(state);
    return verdict;
}

void probe_server_thread(const std::string& address, std::shared_ptr<AppState> state) {
    auto verdict = check_server_version(*state, address);
    if (verdict.kind != VersionVerdict::Kind::Incompatible) return;
    // The temporary lock ends with this statement, before pump_jobs takes the lock again.
    state->lock()->notice = verdict.text;
    pump_jobs(*state);
}

}  // namespace vantoro::desktop
