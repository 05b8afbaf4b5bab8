#pragma once
// The runner's checks against files already at the other end: the loopback
// test server with its ticket API over a real upload folder, trusted through
// the window's added certificates, and the state of a window process whose
// workers are the real program.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "jobs_fixture.hpp"
#include "support/eventually.hpp"
#include "support/scratch.hpp"
#include "support/worker_server.hpp"
#include "vantoro/desktop/jobs/chosen_items.hpp"
#include "vantoro/desktop/run/runner.hpp"
#include "vantoro/desktop/store/checksums.hpp"
#include "vantoro/testserver/ticket_api.hpp"
#include "vantoro/tls/added_certificates.hpp"
#include "vantoro/util/json.hpp"
#include "vantoro/util/json_value.hpp"

namespace vantoro::desktop::testing {

namespace ts = vantoro::engine::test_support;

struct ClashServer {
    ts::ScratchDir dir;
    std::unique_ptr<test_support::WorkerServer> server;
    std::unique_ptr<testserver::TicketApi> api;
    std::shared_ptr<AppState> state;
    std::mutex phases_lock;
    std::vector<std::string> phases;  // every distinct phase text published, in order

    explicit ClashServer(const test_support::WorkerServerOptions& options = {}) {
        server = test_support::must_start(options);
        if (!server) return;
        api = std::make_unique<testserver::TicketApi>(server->https());
        test_support::trust_as_the_window(*server, dir / "settings", dir / "home");
        state = load_state(
            Store{dir / "settings", std::make_shared<ChecksumCache>()}, VANTORO_DESKTOP_PROGRAM,
            dir / "downloads",
            [this](Snapshot snap) {
                std::lock_guard lock(phases_lock);
                for (const auto& p : snap.jobs)
                    if (phases.empty() || phases.back() != p.job->phase)
                        phases.push_back(p.job->phase);
            },
            job_runner());
    }
    ~ClashServer() {
        if (state) stop_all_workers(*state);
        tls::set_added_certificates({});
    }

    void mode(IfExists m) { state->lock()->settings.if_exists = m; }

    // A version-2 upload ticket whose files land in `area` (the clash
    // answers look there too).
    testserver::TransferTicket upload_to(const std::filesystem::path& area,
                                         bool place_beside = false) {
        testserver::TransferSpec spec;
        spec.direction = testserver::UdpDirection::Upload;
        spec.version = 2;
        spec.path = area.parent_path();
        spec.name = area.filename().string();
        auto t = server->issue(spec);
        testserver::ApiTicket api_ticket{t.secret_text, true, area};
        api_ticket.place_beside = place_beside;
        api->admit(api_ticket);
        return t;
    }

    // A running folder send of `items` through the ticket, as start_job
    // leaves it before its thread runs the checks.
    uint64_t running_send(const testserver::TransferTicket& t,
                          const std::vector<std::filesystem::path>& items,
                          const std::function<void(Job&)>& change = {}) {
        Job j;
        j.ticket = make_ticket_view(t.ticket());
        j.ticket.folder = true;
        j.ticket_text = t.link();
        j.items = items;
        j.local = items.front().parent_path();
        j.state = JobState::Running;
        j.worker_control = std::make_shared<WorkerControl>();
        if (auto plan = plan_send(items, {})) apply_plan(j, std::move(*plan));
        if (change) change(j);
        auto lock = state->lock();
        j.id = lock->next_id++;
        const uint64_t id = j.id;
        lock->jobs.emplace_back(std::move(j));
        return id;
    }

    Job job(uint64_t id) { return **state->lock()->find_job(id); }

    // The outcome words the server heard for the ticket, as "word bytes".
    std::vector<std::string> reports(const testserver::TransferTicket& t) {
        std::vector<std::string> out;
        for (const auto& body : api->bodies(t.secret_text, "outcome")) {
            auto v = json::parse(body);
            if (!v || !v->is_object()) continue;
            const json::Value* word = v->find("outcome");
            const json::Value* bytes = v->find("bytes");
            if (word && word->is_string() && bytes)
                out.push_back(word->as_string() + " " + std::to_string(bytes->as_uint()));
        }
        return out;
    }
    bool reported(const testserver::TransferTicket& t, const std::string& line) {
        return test_time::eventually([&] {
            auto r = reports(t);
            return std::find(r.begin(), r.end(), line) != r.end();
        });
    }

    bool saw_phase(const std::string& text) {
        std::lock_guard lock(phases_lock);
        return std::find(phases.begin(), phases.end(), text) != phases.end();
    }
};

}  // namespace vantoro::desktop::testing
