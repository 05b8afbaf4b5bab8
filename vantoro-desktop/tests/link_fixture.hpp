#pragma once
// A shared state for link tests whose published snapshots a test can wait on,
// a loopback HTTPS server with the receive portal, stand-ins for the job
// runner that record what they were handed, and links made up for a test.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "jobs_fixture.hpp"
#include "support/https_fixture.hpp"
#include "vantoro/desktop/jobs/app_state.hpp"
#include "vantoro/desktop/link/link_thread_starter.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/testserver/receive_portal.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/thread.hpp"

namespace vantoro::desktop::testing {

inline engine::Ticket download_ticket(std::string name = "report.pdf",
                                      std::string host = "files.example") {
    engine::Ticket t;
    t.v = 1;
    t.h = std::move(host);
    t.p = 4000;
    t.i = {7};
    t.s = "secret";
    t.d = "download";
    t.n = std::move(name);
    t.b = 1234;
    return t;
}

inline std::string link_for(const engine::Ticket& t, std::string_view query = "") {
    return "vantoro://ticket/" + engine::ticket_to_text(t) + std::string(query);
}

inline std::string handoff_link(std::string_view host, std::string_view code, uint16_t w = 0) {
    const std::string json = "[3,\"" + std::string(host) + "\"," + std::to_string(w) + ",\"" +
                             std::string(code) + "\",1,[1],\"s\",\"receive\"]";
    return "vantoro://" + base64url_encode(as_bytes(json));
}

// The link threads a test started, kept joinable. They are joined before the
// test's server stops: a detached request thread could otherwise still be
// inside the TLS library while the process's exit handlers take it down.
class KeptThreads {
  public:
    Result<void> start(std::string name, std::function<void()> body) {
        auto handle = spawn_named(std::move(name), std::move(body));
        if (!handle) return std::unexpected(std::move(handle).error());
        std::lock_guard guard(mu_);
        threads_.push_back(std::move(*handle));
        return {};
    }
    // A joined thread may have started another; join until none is left.
    void join_all() {
        for (;;) {
            std::vector<JoinHandle<void>> threads;
            {
                std::lock_guard guard(mu_);
                threads.swap(threads_);
            }
            if (threads.empty()) return;
            for (auto& t : threads) (void)t.join("link thread failed");
        }
    }

  private:
    std::mutex mu_;
    std::vector<JoinHandle<void>> threads_;
};

inline void keep_link_threads_in(std::shared_ptr<KeptThreads> kept) {
    set_link_thread_starter([kept](std::string name, std::function<void()> body) {
        return kept->start(std::move(name), std::move(body));
    });
}

// What a scripted server answers, and the notice it should leave.
struct AnswerCase {
    uint16_t status;
    std::string body;
    std::string notice;
};

class LinkTest : public receive::testing::HttpsTest {
  protected:
    void SetUp() override {
        HttpsTest::SetUp();
        keep_link_threads();
        folder = scratch_folder();
        portal = std::make_shared<testserver::ReceivePortal>(folder / "portal");
        server->add_responder(
            [p = portal](const testserver::ReceivedRequest& r) { return p->answer(r); });
        // Link threads may still publish after the test ended; they find no test then.
        alive = std::make_shared<Alive>();
        alive->test = this;
        RunnerCalls runner;
        runner.create_job_from_offer = [this](std::shared_ptr<AppState>,
                                              LinkOffer offer) -> std::expected<void, std::string> {
            std::lock_guard guard(mu);
            made.push_back(std::move(offer));
            ++generation;
            cv.notify_all();
            if (refusal) return std::unexpected(*refusal);
            return {};
        };
        auto check = [this](const char* kind) {
            return [this, kind](std::shared_ptr<AppState>, uint64_t id,
                                std::filesystem::path target, std::string) {
                std::lock_guard guard(mu);
                checks.push_back(kind + (":" + std::to_string(id)) + ":" + target.string());
                ++generation;
                cv.notify_all();
            };
        };
        runner.compare_with_server_copy = check("compare");
        runner.wait_for_server_copy = check("ask");
        state = load_state(
            Store{std::nullopt, nullptr}, "/bin/true", folder / "downloads",
            [a = alive](Snapshot s) {
                std::lock_guard guard(a->mu);
                if (a->test) a->test->record(std::move(s));
            },
            std::move(runner));
        tls::set_added_certificates({authority.der});
    }
    void TearDown() override {
        set_link_thread_starter({});
        kept->join_all();
        {
            std::lock_guard guard(alive->mu);
            alive->test = nullptr;
        }
        HttpsTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    // Link threads start through `kept`; a test that installs a starter of its
    // own puts this one back when it is done.
    void keep_link_threads() { keep_link_threads_in(kept); }

    void record(Snapshot s) {
        std::lock_guard guard(mu);
        snapshots.push_back(std::move(s));
        ++generation;
        cv.notify_all();
    }
    // Waits until `done` holds, looking again after each published snapshot
    // and each recorded hook call.
    bool wait_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::unique_lock guard(mu);
        for (;;) {
            const uint64_t seen = generation;
            guard.unlock();
            const bool ok = done();
            guard.lock();
            if (ok) return true;
            if (!cv.wait_until(guard, deadline, [&] { return generation != seen; })) return false;
        }
    }
    size_t published() {
        std::lock_guard guard(mu);
        return snapshots.size();
    }
    std::vector<LinkOffer> offers() { return state->lock()->offers; }
    std::optional<std::string> notice() { return state->lock()->notice; }
    size_t requests_for(std::string_view path) const {
        size_t n = 0;
        for (const auto& r : server->requests()) n += r.path == path;
        return n;
    }
    // A ticket of the test server, whose version answer the link's probe reads.
    engine::Ticket local_ticket(std::string name = "report.pdf") const {
        auto t = download_ticket(std::move(name), "127.0.0.1");
        t.w = server->port();
        return t;
    }
    std::string portal_host() const { return "127.0.0.1:" + std::to_string(server->port()); }

    struct Alive {
        std::mutex mu;
        LinkTest* test = nullptr;
    };
    std::shared_ptr<Alive> alive;
    std::shared_ptr<KeptThreads> kept = std::make_shared<KeptThreads>();
    std::filesystem::path folder;
    std::shared_ptr<testserver::ReceivePortal> portal;
    std::shared_ptr<AppState> state;
    std::mutex mu;
    std::condition_variable cv;
    uint64_t generation = 0;
    std::vector<Snapshot> snapshots;
    std::vector<LinkOffer> made;         // offers handed to the job runner
    std::vector<std::string> checks;     // comparison threads started
    std::optional<std::string> refusal;  // what the runner answers
};

}  // namespace vantoro::desktop::testing
