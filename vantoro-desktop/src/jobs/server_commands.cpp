#include "vantoro/desktop/jobs/server_commands.hpp"

#include "vantoro/desktop/jobs/pump.hpp"

namespace vantoro::desktop {

std::expected<void, std::string> save_server(AppState& state, std::string_view host,
                                             std::string_view transport, uint8_t lanes,
                                             bool auto_update) {
    {
        auto lock = state.lock();
        auto r = apply_saved_server(lock->settings.servers, host, transport, lanes, auto_update,
                                    unix_now_secs());
        if (!r) return r;
        lock.save_settings();
    }
    pump_jobs(state);
    return {};
}

void remove_server(AppState& state, std::string_view host) {
    {
        auto lock = state.lock();
        remove_saved_servers(lock->settings.servers, host);
        lock.save_settings();
    }
    pump_jobs(state);
}

void clear_servers(AppState& state) {
    {
        auto lock = state.lock();
        lock->settings.servers.clear();
        lock.save_settings();
    }
    pump_jobs(state);
}

std::expected<void, std::string> reset_server_transport(AppState& state, uint64_t job_id) {
    {
        auto lock = state.lock();
        JobRef* ref = lock->find_job(job_id);
        if (!ref) return std::unexpected(std::string(kJobNotInList));
        Job& job = ref->edit();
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
