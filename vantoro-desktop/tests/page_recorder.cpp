// Records what the real core tells the page: the job list, the runner, the
// link flow and the command table run with a stand-in shell against the
// loopback test server, and every state the page would be sent and every
// command answer it would get is written as one JSON line:
//   {"scene":S,"event":"state","payload":SNAPSHOT}
//   {"scene":S,"command":C,"args":ARGS,"value":ANSWER} or ...,"error":TEXT}
// The page's browser tests draw these states and pick them by content.
// What a short run cannot reach (a long history, saved servers, added
// certificates) comes from settings files the core writes and loads again.
//
// Usage: vantoro-page-recorder OUTPUT.jsonl

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "jobs_fixture.hpp"
#include "support/fake_shell.hpp"
#include "support/worker_server.hpp"
#include "vantoro/desktop/app/state_delivery.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/run/runner.hpp"
#include "vantoro/desktop/run/worker_process.hpp"
#include "vantoro/desktop/store/checksums.hpp"
#include "vantoro/testserver/receive_portal.hpp"
#include "vantoro/tls/added_certificates.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/json_writer.hpp"

namespace vantoro::desktop {
namespace {

using namespace std::chrono_literals;
using test_support::WorkerServer;
namespace fs = std::filesystem;
namespace ts = vantoro::engine::test_support;
using Clock = std::chrono::steady_clock;

// Markup a server might send as a file name or a portal's title.
constexpr std::string_view kMarkup = "<img src=x onerror=alert(1)>";

[[noreturn]] void fail(const std::string& why) {
    std::cerr << "page recorder: " << why << "\n";
    std::exit(1);
}

// One core: its state, a stand-in shell and the lines it leaves.
class Session {
  public:
    Session(std::ofstream& out, const fs::path& settings, const fs::path& downloads,
            RunnerCalls runner)
        : out_(out) {
        delivery_ = std::make_shared<StateDelivery>(shell_);
        // The page is sent only the newest state, so a step that lasts a few
        // milliseconds (a verify on a busy machine) can be replaced before any
        // delivery; every state with a step is kept as well.
        Publisher deliver = delivery_->publisher();
        Publisher publish = [kept = stepped_, deliver](Snapshot snapshot) {
            const bool stepped = std::ranges::any_of(
                snapshot.jobs, [](const PublishedJob& j) { return j.job->step.has_value(); });
            std::string text;
            if (stepped && write_snapshot(snapshot, text)) {
                std::lock_guard guard(kept->lock);
                kept->states.push_back(std::move(text));
            }
            deliver(std::move(snapshot));
        };
        state_ =
            load_state(Store{settings, std::make_shared<ChecksumCache>()}, VANTORO_DESKTOP_PROGRAM,
                       downloads, std::move(publish), std::move(runner));
    }
    ~Session() { stop_all_workers(*state_); }

    std::shared_ptr<AppState> state() { return state_; }
    // Ends the scene with the state as a snapshot answers it, so its last
    // state is there even when a newer one replaced it before delivery.
    void scene(std::string name) {
        if (!scene_.empty()) call("snapshot", "{}");
        scene_ = std::move(name);
    }

    // Delivers what the core published and writes each state it sent.
    void flush() {
        std::vector<std::string> stepped;
        {
            std::lock_guard guard(stepped_->lock);
            stepped.swap(stepped_->states);
        }
        for (const auto& payload : stepped)
            out_ << "{\"scene\":" << quoted(scene_)
                 << ",\"event\":\"state\",\"payload\":" << payload << "}\n";
        seen_step_ = seen_step_ || !stepped.empty();
        shell_.run_main();
        for (; sent_ < shell_.events.size(); ++sent_) {
            const auto& e = shell_.events[sent_];
            out_ << "{\"scene\":" << quoted(scene_) << ",\"event\":" << quoted(e.name)
                 << ",\"payload\":" << e.payload << "}\n";
        }
    }

    // Calls a command as the page does and writes its answer; `pick`
    // answers a picker the command opens.
    Answer call(std::string_view name, const std::string& args,
                std::optional<std::vector<fs::path>> pick = std::nullopt) {
        auto r = testing::call_command(shell_, state_, name, args);
        if (pick && !shell_.picks.empty()) shell_.answer_pick(*pick);
        if (!wait([&] { return r->answered; }, 30s)) fail("no answer to " + std::string(name));
        out_ << "{\"scene\":" << quoted(scene_) << ",\"command\":" << quoted(name)
             << ",\"args\":" << args << ",";
        if (r->answer)
            out_ << "\"value\":" << *r->answer << "}\n";
        else
            out_ << "\"error\":" << quoted(r->answer.error()) << "}\n";
        flush();
        return r->answer;
    }

    // Records states until `ready` holds; false after the deadline.
    bool wait(const std::function<bool()>& ready, std::chrono::seconds within = 60s) {
        const auto until = Clock::now() + within;
        while (Clock::now() < until) {
            flush();
            if (ready()) return true;
            std::this_thread::sleep_for(20ms);
        }
        flush();
        return ready();
    }

    std::optional<Job> job(uint64_t id) {
        auto lock = state_->lock();
        auto* j = lock->find_job(id);
        return j ? std::optional<Job>(**j) : std::nullopt;
    }
    bool settled(uint64_t id) {
        auto j = job(id);
        return j && !is_active(j->state) && !j->worker_control;
    }
    uint64_t newest_offer() {
        auto lock = state_->lock();
        if (lock->offers.empty()) fail("no offer was made");
        return lock->offers.back().id;
    }
    uint64_t next_job_id() { return state_->lock()->next_id; }

    // Opens a link as if pasted and starts its offer; the new job's id.
    uint64_t open_and_start(const std::string& link) {
        if (!call("open_link", args_text(link))) fail("the link was refused: " + link);
        const uint64_t offer = newest_offer();
        const uint64_t id = next_job_id();
        if (!call("start", "{\"offer\":" + std::to_string(offer) + "}")) fail("start was refused");
        return id;
    }

    static std::string quoted(std::string_view s) {
        std::string q;
        json::append_string(q, s);
        return q;
    }
    static std::string args_text(std::string_view link) {
        return "{\"text\":" + quoted(link) + "}";
    }

  private:
    std::ofstream& out_;
    testing::FakeShell shell_;
    std::shared_ptr<StateDelivery> delivery_;
    std::shared_ptr<AppState> state_;
    std::string scene_;
    size_t sent_ = 0;
    // Job threads may publish after the session is gone.
    struct Stepped {
        std::mutex lock;
        std::vector<std::string> states;
    };
    std::shared_ptr<Stepped> stepped_ = std::make_shared<Stepped>();
    bool seen_step_ = false;

  public:
    bool seen_step() const { return seen_step_; }
};

struct Recorder {
    ts::ScratchDir dir;
    std::ofstream out;
    std::unique_ptr<WorkerServer> server;
    std::shared_ptr<testserver::ReceivePortal> portal;

    explicit Recorder(const fs::path& output) : out(output, std::ios::trunc) {
        if (!out) fail("cannot write " + output.string());
        auto s = WorkerServer::start();
        if (!s) fail(s.error().to_string());
        server = std::move(*s);
        portal = std::make_shared<testserver::ReceivePortal>(dir / "portal", &server->transfer());
        server->https().add_responder(
            [p = portal](const testserver::ReceivedRequest& r) { return p->answer(r); });
        // The worker keeps its path memory under the scratch folder, and the
        // window and the worker trust the test authority as an added
        // certificate, as a user who added it in Settings.
        const auto env = server->env(dir / "home");
        ::setenv("XDG_STATE_HOME", env.at("XDG_STATE_HOME").c_str(), 1);
        fs::create_directories(dir / "settings");
        fs::copy_file(env.at("SSL_CERT_FILE"), dir / "settings" / "trusted-certificates.pem");
    }

    fs::path serve(const std::string& name, size_t bytes) {
        const fs::path source = dir / "served" / name;
        fs::create_directories(source.parent_path());
        ts::write_file(source, ts::random_bytes(bytes, bytes));
        return source;
    }
    std::string download_link(const fs::path& source, double rate = 0) {
        testserver::TransferSpec spec;
        spec.path = source;
        spec.max_rate = rate;
        return server->issue(spec).link();
    }
    std::string upload_link(const std::string& name, uint8_t version) {
        testserver::TransferSpec spec;
        spec.direction = testserver::UdpDirection::Upload;
        spec.path = dir / "received";
        fs::create_directories(spec.path);
        spec.name = name;
        spec.version = version;
        return server->issue(spec).link();
    }
    std::string portal_link(testserver::DropBox box) {
        const std::string code = portal->add_box(std::move(box));
        const std::string json = "[3,\"127.0.0.1\"," + std::to_string(server->https().port()) +
                                 ",\"" + code + "\",1,[1],\"s\",\"receive\"]";
        return "vantoro://" + base64url_encode(as_bytes(json));
    }

    void live_run() {
        Session s(out, dir / "settings", dir / "downloads", job_runner());
        auto must_settle = [&](uint64_t id, JobState want, const char* what) {
            if (!s.wait([&] { return s.settled(id); })) fail(std::string(what) + " did not settle");
            auto j = s.job(id);
            if (j->state != want)
                fail(std::string(what) + " ended " + j->message.value_or("") + " " +
                     j->details.value_or(""));
        };

        s.scene("first-start");
        s.call("snapshot", "{}");
        s.call("welcomed", "{}");

        // A download from its offer through every step to verified.
        s.scene("download");
        const uint64_t download =
            s.open_and_start(download_link(serve("Quarterly report.pdf", 6 << 20), 1.5e6));
        must_settle(download, JobState::Done, "the download");
        if (!s.seen_step()) fail("the download was never shown in a step");

        // A served file whose name looks like markup.
        s.scene("markup-name");
        const uint64_t markup =
            s.open_and_start(download_link(serve(std::string(kMarkup), 64 << 10)));
        must_settle(markup, JobState::Done, "the markup-named download");

        // One at a time: the second waits in the queue.
        s.scene("queue");
        s.state()->lock()->settings.parallel = 1;
        const uint64_t first = s.open_and_start(download_link(serve("first.iso", 3 << 20), 3e6));
        const uint64_t second = s.open_and_start(download_link(serve("second.iso", 1 << 20), 3e6));
        must_settle(first, JobState::Done, "the first of the queue");
        must_settle(second, JobState::Done, "the second of the queue");
        s.state()->lock()->settings.parallel = 3;

        // A worker that dies halfway: failed, with its last lines as details.
        s.scene("failure");
        const uint64_t broken = s.open_and_start(download_link(serve("broken.bin", 8 << 20), 1e6));
        pid_t pid = -1;
        s.wait([&] {
            auto j = s.job(broken);
            if (!j || !j->worker_control || j->done == 0) return false;
            std::lock_guard lock(j->worker_control->child_lock);
            auto* p = dynamic_cast<WorkerProcess*>(j->worker_control->child.get());
            if (p) pid = p->pid();
            return p != nullptr;
        });
        if (pid <= 0) fail("the failing download's worker never started");
        ::kill(pid, SIGKILL);
        must_settle(broken, JobState::Failed, "the killed download");

        // A folder download over files the user already has: paused, asking.
        s.scene("clashes");
        const fs::path photos = dir / "served" / "Photos";
        fs::create_directories(photos / "2026");
        ts::write_file(photos / "beach.jpg", ts::random_bytes(200'000, 1));
        ts::write_file(photos / "2026" / "snow.jpg", ts::random_bytes(300'000, 2));
        ts::write_file(photos / "notes.txt", ts::random_bytes(1'000, 3));
        fs::create_directories(dir / "downloads" / "Photos" / "2026");
        ts::write_file(dir / "downloads" / "Photos" / "beach.jpg", ts::random_bytes(150'000, 4));
        ts::write_file(dir / "downloads" / "Photos" / "2026" / "snow.jpg", ts::random_bytes(90, 5));
        const uint64_t clashing = s.open_and_start(download_link(photos));
        must_settle(clashing, JobState::Paused, "the folder download over existing files");

        // A receive portal with markup in its title, sent one file.
        s.scene("portal");
        testserver::DropBox box;
        box.send.name = std::string(kMarkup);
        box.send.owner_name = "Studio Nord";
        box.send.message = "Send the final cut here. " + std::string(kMarkup);
        box.send.scanning = true;
        s.call("open_link", Session::args_text(portal_link(box)));
        if (!s.wait([&] {
                auto lock = s.state()->lock();
                return !lock->offers.empty() && lock->offers.back().receive &&
                       lock->offers.back().receive->stage == "ready";
            }))
            fail("the portal's offer was never ready");
        const uint64_t portal_offer = s.newest_offer();
        const fs::path cut = dir / "mine" / "final cut.mov";
        fs::create_directories(cut.parent_path());
        ts::write_file(cut, ts::random_bytes(2 << 20, 6));
        s.call("add_items", "{\"offer\":" + std::to_string(portal_offer) + ",\"paths\":[" +
                                Session::quoted(cut.string()) + "]}");
        const uint64_t sent = s.next_job_id();
        s.call("start", "{\"offer\":" + std::to_string(portal_offer) + "}");
        // Sent, finished, scanned and delivered with its receipt.
        if (!s.wait([&] {
                auto j = s.job(sent);
                return j && j->receive && j->receive->stage == "done";
            })) {
            std::string asked;
            for (const auto& r : server->https().requests()) asked += " " + r.path;
            fail("the portal send did not reach its receipt; the server was asked:" + asked);
        }

        // Offers left open at the end: a file to send and a folder upload.
        s.scene("offers");
        s.call("open_link", Session::args_text(upload_link("report.pdf", 1)));
        const uint64_t one = s.newest_offer();
        s.call("choose_file", "{\"offer\":" + std::to_string(one) + "}",
               std::vector<fs::path>{cut});
        s.call("open_link", Session::args_text(upload_link("Reel 2", 2)));
        const uint64_t folder = s.newest_offer();
        fs::create_directories(dir / "mine" / "footage" / "day 1");
        ts::write_file(dir / "mine" / "footage" / "day 1" / "a.mov", ts::random_bytes(50'000, 7));
        ts::write_file(dir / "mine" / "footage" / "b.mov", ts::random_bytes(70'000, 8));
        s.call("add_items", "{\"offer\":" + std::to_string(folder) + ",\"paths\":[" +
                                Session::quoted((dir / "mine" / "footage").string()) + "," +
                                Session::quoted(cut.string()) + "]}");
        s.scene("end");
    }

    // A settings folder with a long history, saved servers and two added
    // certificates, written by the core and loaded by a fresh one.
    void history() {
        const fs::path settings = dir / "history";
        fs::create_directories(settings);
        {
            auto seed = load_state(Store{settings, nullptr}, VANTORO_DESKTOP_PROGRAM,
                                   dir / "downloads", {});
            auto lock = seed->lock();
            const uint64_t now = unix_now_secs();
            const char* names[] = {"invoice.pdf", "Reel 1.mov", "backup.tar", "photos.zip",
                                   "notes.txt"};
            for (uint64_t i = 1; i <= 75; ++i) {
                const bool upload = i % 4 == 0;
                Job j = testing::make_job(i, i % 13 == 0 ? JobState::Cancelled : JobState::Done,
                                          now - 8 * 86400 + i * 9000);
                j.ticket.file_name = std::to_string(i) + " " + names[i % 5];
                j.ticket.remote_path = j.ticket.file_name;
                j.ticket.direction = upload ? "upload" : "download";
                j.ticket.host = i % 3 ? "files.example.com" : "nas.example.com";
                j.ticket.size = 1'000'000 * i;
                j.local = upload ? dir / "mine" / j.ticket.file_name : dir / "downloads";
                j.done = j.state == JobState::Done ? j.ticket.size : j.ticket.size / 3;
                j.finished_at = j.started_at + 60 + i;
                if (j.state == JobState::Done) j.verified = i % 5 != 0;
                lock->jobs.emplace_back(std::move(j));
            }
            lock->next_id = 76;
            ServerSettings nas;
            nas.host = "nas.example.com";
            nas.transport = Transport::Tcp;
            nas.lanes = 4;
            nas.auto_update = false;
            ServerSettings files;
            files.host = "files.example.com";
            lock->settings.servers = {nas, files};
            lock->settings.welcomed = true;
            lock.save_jobs();
            lock.save_settings();
        }
        testserver::TestPki pki;
        std::string pem;
        for (const char* name : {"Office NAS", "Studio Server"}) {
            testserver::CertOptions o;
            o.common_name = name;
            o.authority = true;
            o.alt_names = {};
            auto files = pki.issue(name, o);
            if (!files) fail(files.error().to_string());
            pem += testing::file_text(files->cert);
        }
        testing::put_file(settings / "trusted-certificates.pem", pem);

        Session s(out, settings, dir / "downloads", {});
        s.scene("history");
        s.call("snapshot", "{}");
    }
};

}  // namespace
}  // namespace vantoro::desktop

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: vantoro-page-recorder OUTPUT.jsonl\n";
        return 2;
    }
    const std::filesystem::path output = argv[1];
    std::filesystem::create_directories(output.parent_path());
    const std::filesystem::path partial = output.string() + ".part";
    {
        vantoro::desktop::Recorder r(partial);
        r.live_run();
        r.history();
        vantoro::tls::set_added_certificates({});
    }
    // The tests never read half a recording.
    std::filesystem::rename(partial, output);
    return 0;
}
