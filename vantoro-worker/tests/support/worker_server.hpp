#pragma once
// The loopback test server as the worker's tests use it: both transfer ports,
// the HTTPS side the tickets name (its certificate trusted through
// SSL_CERT_FILE), a version answer with the capabilities the test chooses,
// and UDP tickets served again after every session, as a real server lets a
// transfer try again.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch.hpp"
#include "support/worker_process.hpp"
#include "vantoro/testserver/https_server.hpp"
#include "vantoro/testserver/issue_on_both.hpp"
#include "vantoro/testserver/pki.hpp"
#include "vantoro/testserver/ticket_api.hpp"
#include "vantoro/testserver/transfer_server.hpp"
#include "vantoro/testserver/version_answer.hpp"
#include "vantoro/worker/contract/worker_job.hpp"

namespace vantoro::desktop::test_support {

struct WorkerServerOptions {
    bool udp_silent = false;
    std::vector<std::string> capabilities{};
    // The ticket API serves every issued ticket over HTTPS too, from the
    // same files the transfer ports serve and receive.
    bool ticket_api = false;
};

class WorkerServer {
  public:
    static Result<std::unique_ptr<WorkerServer>> start(const WorkerServerOptions& options = {}) {
        std::unique_ptr<WorkerServer> s(new WorkerServer());
        s->options_ = options;
        testserver::CertOptions ca;
        ca.common_name = "Vantoro Worker Test CA";
        ca.alt_names = {};
        ca.authority = true;
        s->ca_ = VT_TRY(s->pki_.issue("ca", ca));
        testserver::CertOptions leaf;
        leaf.issuer = &s->ca_;
        s->cert_ = VT_TRY(s->pki_.issue("server", leaf));
        VT_TRY(s->open(0, 0, 0));
        return s;
    }

    // Stops and starts again on the same ports with the same certificate, as
    // a real server restarts: every ticket it issued before is unknown to it.
    // `while_down` runs while nothing listens.
    Result<void> restart(const std::function<void()>& while_down = {}) {
        const uint16_t https_port = https_->port();
        const uint16_t udp_port = transfer_->udp().address().port();
        const uint16_t tcp_port = transfer_->tcp().address().port();
        close();
        if (while_down) while_down();
        {
            std::lock_guard lk(mu_);
            tickets_.clear();
            revoked_.clear();
        }
        return open(https_port, udp_port, tcp_port);
    }

    ~WorkerServer() { close(); }

    void set_capabilities(const std::vector<std::string>& words) {
        testserver::Script s;
        s.body = testserver::version_answer(words);
        https_->script("/api/v1/version", s);
    }

    // A ticket naming the HTTPS side too.
    testserver::TransferTicket issue(testserver::TransferSpec spec) {
        spec.https_port = https_->port();
        auto t = api_ ? testserver::issue_on_both(*transfer_, *api_, std::move(spec))
                      : transfer_->issue(spec);
        std::lock_guard lk(mu_);
        tickets_.push_back(t);
        return t;
    }

    // The link of an upload ticket that takes folders (version 2): what is
    // sent is stored in `into` under `name`.
    std::string folder_upload_ticket(const std::filesystem::path& into, const std::string& name) {
        testserver::TransferSpec up;
        up.direction = testserver::UdpDirection::Upload;
        up.version = 2;
        up.path = into;
        up.name = name;
        return issue(std::move(up)).link();
    }

    // Withdraws the ticket: its transfer ports go silent, it is never served
    // again, and the ticket API answers 410 for it.
    void revoke(const testserver::TransferTicket& t) {
        {
            std::lock_guard lk(mu_);
            std::erase_if(tickets_, [&](const auto& k) { return k.ids == t.ids; });
            revoked_.insert(t.secret_text);
        }
        transfer_->revoke(t);
    }

    // The sessions of a ticket that ended so far, oldest first.
    std::vector<testserver::TransferResult> results(const testserver::TransferTicket& t) {
        std::lock_guard lk(mu_);
        std::vector<testserver::TransferResult> out;
        for (const auto& [ids, r] : results_)
            if (ids == t.ids) out.push_back(r);
        return out;
    }

    // What the worker's environment needs: the test authority trusted, and
    // its own state folder (path memory) under `home`.
    std::map<std::string, std::string> env(const std::filesystem::path& home) const {
        std::filesystem::create_directories(home / "state");
        return {{"SSL_CERT_FILE", ca_.cert.string()},
                {"HOME", home.string()},
                {"XDG_STATE_HOME", (home / "state").string()}};
    }

    testserver::TransferServer& transfer() { return *transfer_; }
    testserver::HttpsServer& https() { return *https_; }
    // Only with the ticket API on.
    testserver::TicketApi& api() { return *api_; }

  private:
    WorkerServer() = default;

    // Both sides on the given ports (0: free ones).
    Result<void> open(uint16_t https_port, uint16_t udp_port, uint16_t tcp_port) {
        https_ = VT_TRY(testserver::HttpsServer::start(cert_.cert, cert_.key, "127.0.0.1",
                                                       std::chrono::seconds(2), "", https_port));
        set_capabilities(options_.capabilities);
        // The ticket API's file listing tells whether a ticket is still
        // served: a withdrawn one's files are gone for good.
        https_->add_responder(
            [this](const testserver::ReceivedRequest& r) -> std::optional<testserver::Script> {
                const auto secret = r.header("x-vantoro-ticket");
                if (!secret || r.path != "/api/v1/transfers/ticket/files") return std::nullopt;
                testserver::Script answer;
                std::lock_guard lk(mu_);
                if (revoked_.contains(*secret)) {
                    answer.status = 410;
                    answer.body =
                        R"({"error":{"code":"gone","message":"This link was withdrawn."}})";
                    return answer;
                }
                for (const auto& t : tickets_) {
                    if (t.secret_text != *secret) continue;
                    answer.body = R"({"files":[]})";
                    return answer;
                }
                return std::nullopt;
            });
        if (options_.ticket_api) api_ = std::make_unique<testserver::TicketApi>(*https_);
        testserver::TransferServer::Options transfer;
        transfer.udp.silent = options_.udp_silent;
        transfer.udp.bind.set_port(udp_port);
        transfer.tcp_port = tcp_port;
        transfer_ = VT_TRY(testserver::TransferServer::start(transfer));
        stop_ = false;
        keeper_ = std::thread([this] { keep_serving(); });
        return {};
    }

    void close() {
        stop_ = true;
        if (keeper_.joinable()) keeper_.join();
        api_.reset();  // ends stalled answers before the server stops
        if (https_) https_->stop();
        transfer_.reset();
    }

    void keep_serving() {
        while (!stop_) {
            std::vector<testserver::TransferTicket> tickets;
            {
                std::lock_guard lk(mu_);
                tickets = tickets_;
            }
            for (const auto& t : tickets) {
                auto r = transfer_->wait_result(t, 10'000'000);
                if (!r) continue;
                if (r->transport == "udp") transfer_->reissue(t);
                std::lock_guard lk(mu_);
                results_.emplace_back(t.ids, std::move(*r));
            }
            if (tickets.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    testserver::TestPki pki_;
    WorkerServerOptions options_;
    testserver::CertFiles ca_;
    testserver::CertFiles cert_;
    std::unique_ptr<testserver::HttpsServer> https_;
    std::unique_ptr<testserver::TicketApi> api_;
    std::unique_ptr<testserver::TransferServer> transfer_;
    std::mutex mu_;
    std::vector<testserver::TransferTicket> tickets_;
    std::set<std::string> revoked_;  // secrets
    std::vector<std::pair<std::vector<uint32_t>, testserver::TransferResult>> results_;
    std::atomic<bool> stop_{false};
    std::thread keeper_;
};

// Trust as the window holds it: the test authority only as an added
// certificate in the settings folder, and the worker's path memory under
// `home` (the workers inherit this process's environment).
inline void trust_as_the_window(const WorkerServer& server, const std::filesystem::path& settings,
                                const std::filesystem::path& home) {
    const auto env = server.env(home);
    ::setenv("XDG_STATE_HOME", env.at("XDG_STATE_HOME").c_str(), 1);
    std::filesystem::create_directories(settings);
    std::filesystem::copy_file(env.at("SSL_CERT_FILE"), settings / "trusted-certificates.pem");
}

// A started server, or a failed expectation and none.
inline std::unique_ptr<WorkerServer> must_start(const WorkerServerOptions& options = {}) {
    auto s = WorkerServer::start(options);
    if (!s) ADD_FAILURE() << s.error().to_string();
    return s ? std::move(*s) : nullptr;
}

// The worker run on one job against the server, its state under `home`.
inline WorkerRun run_job(WorkerServer& server, const WorkerJob& job,
                         const std::filesystem::path& home,
                         std::map<std::string, std::string> extra_env = {}) {
    WorkerCall call;
    call.input = worker_job_to_json(job);
    call.env = server.env(home);
    for (auto& [k, v] : extra_env) call.env[k] = v;
    call.deadline = std::chrono::seconds(60);
    return run_worker(call);
}

}  // namespace vantoro::desktop::test_support
