/*
 * Carries out the commands that edit saved servers and transport settings. Each edit is made and
 * saved under the state lock, which is released before pump_jobs runs, since that takes the lock
 * itself, may start waiting jobs and publishes the result. The plain edits share change_settings,
 * while reset_server_transport locks for itself because it touches a job as well.
 */
#include "vantoro/desktop/jobs/server_commands.hpp"

#include "vantoro/desktop/jobs/pump.hpp"

namespace vantoro::desktop {

// The callback runs with the state lock held, so it should only edit the Settings it is given.
void change_settings(AppState& state, const std::function<void(Settings&)>& change) {
    {
        auto lock = state.lock();
        change(lock->settings);
        lock.save_settings();
    }
    pump_jobs(state);
}

std::expected<void, std::string> save_server(AppState& state, std::string_view host,
                                             std::string_view transport, uint8_t lanes,
                                             bool auto_update) {
    // The transport word is judged before the host, and neither takes the lock.
    if (!match_transport(transport)) return std::unexpected(std::string(kChooseTransport));
    auto normal = normalise_server_host(host);
    if (!normal) return std::unexpected(std::move(normal).error());
    change_settings(state, [&](Settings& s) {
        (void)apply_saved_server(s.servers, *normal, transport, lanes, auto_update,
                                 unix_now_secs());
    });
    return {};
}

void remove_server(AppState& state, std::string_view host) {
    change_settings(state, [&](Settings& s) { remove_saved_servers(s.servers, host); });
}

void clear_servers(AppState& state) {
    change_settings(state, [](Settings& s) { s.servers.clear(); });
}

std::expected<void, std::string> reset_server_transport(AppState& state, uint64_t job_id) {
    {
        auto lock = state.lock();
        JobRef* ref = lock->find_job(job_id);
        if (!ref) return std::unexpected(std::string(kJobNotInList));
        Job& job = ref->edit();
        // The word in blocked_by picks what goes back to Auto: "settings" means the general
        // transport, "server" the saved entry for the ticket's host. If that entry has since been
        // removed, the job is still unblocked and saved.
        std::string source = std::exchange(job.blocked_by, std::string());
        if (source == "settings") {
            lock->settings.transport = Transport::Auto;
        } else if (source == "server") {
            if (auto* entry = find_saved_server(lock->settings.servers, job.ticket.host))
                entry->transport = Transport::Auto;
        } else {
            return std::unexpected(std::string(kNothingHoldsBack));
        }
        lock.save_settings();
        lock.save_jobs();
    }
    pump_jobs(state);
    return {};
}

}  // namespace vantoro::desktop
