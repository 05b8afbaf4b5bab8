#include "command_bodies.hpp"

#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/jobs/server_commands.hpp"
#include "vantoro/util/utf8.hpp"
#include "vantoro/version/rules.hpp"

namespace vantoro::desktop::bodies {

namespace fs = std::filesystem;

namespace {
// Runs a body that answers at once; its arguments were checked before.
template <typename F>
void answer(Call& call, F&& body) {
    Answer a = body();
    call.reply(std::move(a));
}

constexpr std::string_view kNull = "null";
}  // namespace

void snapshot(Call call) {
    answer(call, [&]() -> Answer {
        Snapshot snap = publish_state(*call.state);
        std::string out;
        if (auto r = write_snapshot(snap, out); !r) return std::unexpected(r.error().to_string());
        return out;
    });
}

void dismiss_notice(Call call) {
    {
        auto lock = call.state->lock();
        lock->notice.reset();
    }
    pump_jobs(*call.state);
    call.reply.null();
}

void welcomed(Call call) {
    {
        auto lock = call.state->lock();
        lock->settings.welcomed = true;
        lock.save_settings();
    }
    pump_jobs(*call.state);
    call.reply.null();
}

void show_in_folder(Call call) {
    answer(call, [&]() -> Answer {
        uint64_t id = *call.args.id("job");
        std::optional<Job> job;
        {
            auto lock = call.state->lock();
            if (JobRef* ref = lock->find_job(id)) job = **ref;
        }
        if (!job) return std::unexpected(std::string(kJobNotInList));
        const bool download = job->ticket.direction == "download";
        Result<void> shown;
        if (job->state == JobState::Done && !job->ticket.folder) {
            fs::path file = download ? job->local / job->ticket.file_name : job->local;
            std::error_code ec;
            if (!fs::exists(file, ec))
                shown = std::unexpected(Error("there is no file at " + lossy_utf8(file.native())));
            else
                shown = call.shell->show_item(file);
        } else {
            fs::path folder = download || job->ticket.folder ? job->local : job->local.parent_path();
            shown = call.shell->open_folder(folder);
        }
        if (!shown) return std::unexpected("Could not open the folder: " + shown.error().to_string());
        return std::string(kNull);
    });
}

void open_download(Call call) {
    answer(call, [&]() -> Answer {
        if (auto r = call.shell->open_uri(version::download_page()); !r)
            return std::unexpected("Could not open your browser: " + r.error().to_string());
        return std::string(kNull);
    });
}

void remove_jobs(Call call) {
    uint64_t removed = remove_jobs_by_id(*call.state, *call.args.ids("jobs"));
    call.reply.value(std::to_string(removed));
}

void save_server(Call call) {
    answer(call, [&]() -> Answer {
        const auto& a = call.args;
        auto r = desktop::save_server(*call.state, *a.text("host"), *a.text("transport"),
                                      *a.small("lanes"), *a.flag("autoUpdate"));
        if (!r) return std::unexpected(std::move(r.error()));
        return std::string(kNull);
    });
}

void remove_server(Call call) {
    desktop::remove_server(*call.state, *call.args.text("host"));
    call.reply.null();
}

void clear_servers(Call call) {
    desktop::clear_servers(*call.state);
    call.reply.null();
}

void choose_download_dir(Call call) {
    Shell* shell = call.shell;
    auto state = call.state;
    auto reply = std::make_shared<Reply>(std::move(call.reply));
    shell->pick(PickKind::Folder, [shell, state, reply](std::vector<fs::path> picked) {
        if (picked.empty()) return reply->null();
        if (auto refused = refuse_unwritable_paths(picked)) return reply->error(*refused);
        // The save and the publish happen off the main loop.
        shell->to_pool([state, reply, folder = std::move(picked.front())]() {
            {
                auto lock = state->lock();
                lock->settings.download_dir = folder;
                lock.save_settings();
            }
            pump_jobs(*state);
            reply->null();
        });
    });
}

}  // namespace vantoro::desktop::bodies
