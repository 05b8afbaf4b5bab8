/*
 * Carries out commands whose arguments the dispatcher has already checked, which is why the
 * argument results are dereferenced without a test. Quick bodies answer before they return; those
 * that open a picker or change an offer's paths move the Reply into a shared pointer, because the
 * answer comes later from a callback or a pool task. Where a body locks the state itself, the
 * lock's scope ends before pump_jobs or a shell call.
 */
#include "command_bodies.hpp"

#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/jobs/server_commands.hpp"
#include "vantoro/desktop/link/offer_items.hpp"
#include "vantoro/desktop/link/open_link.hpp"
#include "vantoro/desktop/link/start_offer.hpp"
#include "vantoro/util/utf8.hpp"
#include "vantoro/version/rules.hpp"

namespace vantoro::desktop::bodies {

namespace fs = std::filesystem;

namespace {
// Runs a body that answers at once; its arguments were checked before.
template <typename F>
void answer(Call& call, F&& body) {
    // Whatever the body returns, early or at its end, becomes the one answer sent here, so a body
    // passed in must not use call.reply itself.
    Answer a = body();
    call.reply(std::move(a));
}

// The JSON text for a body that has nothing to tell but must still return an Answer.
constexpr std::string_view kNull = "null";
}  // namespace

void snapshot(Call call) {
    answer(call, [&]() -> Answer {
        Snapshot snap = publish_state(*call.state);
        std::string out;
        // When writing fails, the error is the answer and whatever is already in out is dropped.
        if (auto r = write_snapshot(snap, out); !r) return std::unexpected(r.error().to_string());
        return out;
    });
}

void dismiss_notice(Call call) {
    {
        auto lock = call.state->lock();
        lock->notice.reset();
    }
    // The inner block has ended, so the lock taken there is not held during this call.
    pump_jobs(*call.state);
    call.reply.null();
}

void welcomed(Call call) {
    {
        auto lock = call.state->lock();
        // Set before save_settings, so that the saved settings carry it.
        lock->settings.welcomed = true;
        lock.save_settings();
    }
    pump_jobs(*call.state);
    call.reply.null();
}

void show_in_folder(Call call) {
    answer(call, [&]() -> Answer {
        uint64_t id = *call.args.id("job");
        // The job is copied out under the lock, so the disk lookup and the shell call below run
        // without it.
        std::optional<Job> job;
        {
            auto lock = call.state->lock();
            if (JobRef* ref = lock->find_job(id)) job = **ref;
        }
        if (!job) return std::unexpected(std::string(kJobNotInList));
        const bool download = job->ticket.direction == "download";
        Result<void> shown;
        // Only a finished single file is shown itself. A download's local is the folder it went
        // into, so the file name is joined on: /home/a/Downloads and x.iso give
        // /home/a/Downloads/x.iso. An upload's local is the file already.
        if (job->state == JobState::Done && !job->ticket.folder) {
            fs::path file = download ? job->local / job->ticket.file_name : job->local;
            std::error_code ec;
            // This overload does not throw; a lookup that fails gives false and is reported as a
            // file that is not there.
            if (!fs::exists(file, ec))
                shown = std::unexpected(Error("there is no file at " + lossy_utf8(file.native())));
            else
                shown = call.shell->show_item(file);
        } else {
            // For a download or a folder job local is the folder to open. For the upload of a
            // single file /a/b.iso it is the file, so /a is opened.
            fs::path folder =
                download || job->ticket.folder ? job->local : job->local.parent_path();
            shown = call.shell->open_folder(folder);
        }
        if (!shown)
            return std::unexpected("Could not open the folder: " + shown.error().to_string());
        return std::string(kNull);
    });
}

void open_download(Call call) {
    answer(call, [&]() -> Answer {
        if (auto r = call.shell->open_uri(version::download_page()); !r)
            return std::unexpected(std::string(kCouldNotOpenBrowser) + r.error().to_string());
        return std::string(kNull);
    });
}

void remove_jobs(Call call) {
    uint64_t removed = remove_jobs_by_id(*call.state, *call.args.ids("jobs"));
    // The bare number is valid JSON as it stands.
    call.reply.value(std::to_string(removed));
}

void choose_download_dir(Call call) {
    Shell* shell = call.shell;
    auto state = call.state;
    // The picker's callback and the pool task share this one Reply, and whichever path ends the
    // command answers it. If both let go of it unanswered, its destructor sends the no-answer
    // error.
    auto reply = std::make_shared<Reply>(std::move(call.reply));
    shell->pick(PickKind::Folder, [shell, state, reply](std::vector<fs::path> picked) {
        // Nothing picked leaves the setting as it was and is no error.
        if (picked.empty()) return reply->null();
        // Checked before the setting changes, because put_path fails for a path that is not valid
        // UTF-8.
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

void open_link(Call call) {
    auto refused = open_link_text(call.state, *call.args.text("text"));
    // A filled result is the text of the refusal; an empty one means the link was accepted.
    refused ? call.reply.error(std::move(*refused)) : call.reply.null();
}

void start(Call call) {
    auto refused = start_offer(call.state, *call.args.id("offer"));
    refused ? call.reply.error(std::move(*refused)) : call.reply.null();
}

namespace {
// Changes an offer's chosen paths on the pool: the walks of what was chosen
// never run on the main loop.
using OfferChange = std::function<std::optional<std::string>(AppState&, uint64_t)>;

void change_offer_on_pool(Shell* shell, std::shared_ptr<AppState> state,
                          std::shared_ptr<Reply> reply, uint64_t offer, OfferChange change) {
    // The task owns its share of the state and the reply, so both live until it has run. Only the
    // offer's id crosses to the pool, never a pointer to the offer.
    shell->to_pool(
        [state = std::move(state), reply = std::move(reply), offer, change = std::move(change)] {
            auto refused = change(*state, offer);
            refused ? reply->error(std::move(*refused)) : reply->null();
        });
}

void choose_for_offer(Call call, PickKind kind) {
    // Copied out here because call may be gone when the picker's callback runs.
    const uint64_t offer = *call.args.id("offer");
    Shell* shell = call.shell;
    auto state = call.state;
    auto reply = std::make_shared<Reply>(std::move(call.reply));
    shell->pick(kind, [shell, state, reply, offer, kind](std::vector<fs::path> picked) {
        if (picked.empty()) return reply->null();
        if (auto refused = refuse_unwritable_paths(picked)) return reply->error(*refused);
        // Folder and File hand the first path to set_offer_local, which the test for an empty pick
        // above makes valid to read. Folders and Files hand the whole list to add_offer_paths,
        // whose refusal, if any, becomes the answer.
        const bool one = kind == PickKind::Folder || kind == PickKind::File;
        change_offer_on_pool(shell, state, reply, offer,
                             [one, picked = std::move(picked)](
                                 AppState& s, uint64_t id) -> std::optional<std::string> {
                                 if (!one) return add_offer_paths(s, id, picked);
                                 set_offer_local(s, id, picked.front());
                                 return std::nullopt;
                             });
    });
}
}  // namespace

void choose_folder(Call call) {
    choose_for_offer(std::move(call), PickKind::Folder);
}
void choose_file(Call call) {
    choose_for_offer(std::move(call), PickKind::File);
}
void choose_folders(Call call) {
    choose_for_offer(std::move(call), PickKind::Folders);
}
void choose_files(Call call) {
    choose_for_offer(std::move(call), PickKind::Files);
}

void add_items(Call call) {
    std::vector<fs::path> paths;
    std::vector<std::string> texts = *call.args.texts("paths");
    paths.reserve(texts.size());
    for (auto& p : texts) paths.emplace_back(std::move(p));
    // The reply is moved out while other arguments of this call still read call.args. They are
    // separate members, so the order in which the arguments are evaluated does not matter.
    change_offer_on_pool(call.shell, call.state, std::make_shared<Reply>(std::move(call.reply)),
                         *call.args.id("offer"),
                         [paths = std::move(paths)](AppState& s, uint64_t id) {
                             return add_offer_paths(s, id, paths);
                         });
}

void remove_item(Call call) {
    change_offer_on_pool(call.shell, call.state, std::make_shared<Reply>(std::move(call.reply)),
                         *call.args.id("offer"),
                         [path = fs::path(*call.args.text("path"))](
                             AppState& s, uint64_t id) -> std::optional<std::string> {
                             // Removing a path has no refusal to pass on, so the command answers
                             // null.
                             remove_offer_path(s, id, path);
                             return std::nullopt;
                         });
}

void clear_items(Call call) {
    change_offer_on_pool(call.shell, call.state, std::make_shared<Reply>(std::move(call.reply)),
                         *call.args.id("offer"),
                         [](AppState& s, uint64_t id) -> std::optional<std::string> {
                             clear_offer_items(s, id);
                             return std::nullopt;
                         });
}

}  // namespace vantoro::desktop::bodies
