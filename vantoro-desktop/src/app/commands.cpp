/*
 * Routes a command from its name to its body through one table. dispatch_command finds the entry,
 * parses the arguments, checks each declared key against its type and only then hands the Reply
 * over inside the Call, so a body may read its declared arguments without testing them. Reply sees
 * to it that a call is answered once: the first answer empties its sink, and a Reply dropped
 * unanswered sends an error. The other functions answer questions about the table, word refusals
 * and decide whether closing must be confirmed first.
 */
#include "vantoro/desktop/app/commands.hpp"

#include <algorithm>
#include <array>

#include "app_bodies.hpp"
#include "command_bodies.hpp"
#include "job_bodies.hpp"
#include "settings_bodies.hpp"
#include "vantoro/util/utf8.hpp"

namespace vantoro::desktop {

namespace {

// Only a label: dispatch_command calls the body directly for both values, and command_runs_as_task
// tells the caller which one applies.
enum class Runs { Main, Task };
enum class Arg { Id, Small, Limit, Flag, Text, Texts, Ids };

struct Key {
    std::string_view name;
    Arg type;
};

// A command: its name, its arguments in the order they are read, how it
// runs, and its body (none while the body is not in this build).
struct Entry {
    std::string_view name;
    // Four is what save_server needs. Slots from key_count on are empty and are not read.
    std::array<Key, 4> keys;
    size_t key_count;
    Runs runs;
    void (*body)(Call);
};

// The count comes from the parameter pack, so it cannot drift from the keys written in the table,
// and a fifth key does not compile.
template <typename... K>
constexpr Entry entry(std::string_view name, Runs runs, void (*body)(Call), K... keys) {
    return Entry{name, {keys...}, sizeof...(K), runs, body};
}

constexpr Key id(std::string_view k) {
    return {k, Arg::Id};
}
constexpr Key small(std::string_view k) {
    return {k, Arg::Small};
}
constexpr Key limit(std::string_view k) {
    return {k, Arg::Limit};
}
constexpr Key flag(std::string_view k) {
    return {k, Arg::Flag};
}
constexpr Key text(std::string_view k) {
    return {k, Arg::Text};
}
constexpr Key texts(std::string_view k) {
    return {k, Arg::Texts};
}
constexpr Key ids(std::string_view k) {
    return {k, Arg::Ids};
}

constexpr auto M = Runs::Main;
constexpr auto T = Runs::Task;
constexpr void (*kPending)(Call) = nullptr;

// The key names are the JSON keys a caller must send, matched exactly. A body reads its arguments
// unchecked, so each key it uses must be declared here with the type of the getter it calls:
// set_lanes declares small, for instance. Of two entries with the same name only the first would
// be found.
const std::array kTable = {
    entry("snapshot", M, bodies::snapshot),
    entry("open_link", M, bodies::open_link, text("text")),
    entry("choose_folder", T, bodies::choose_folder, id("offer")),
    entry("choose_file", T, bodies::choose_file, id("offer")),
    entry("choose_files", T, bodies::choose_files, id("offer")),
    entry("choose_folders", T, bodies::choose_folders, id("offer")),
    entry("add_items", T, bodies::add_items, id("offer"), texts("paths")),
    entry("remove_item", T, bodies::remove_item, id("offer"), text("path")),
    entry("clear_items", T, bodies::clear_items, id("offer")),
    entry("start", M, bodies::start, id("offer")),
    entry("dismiss", M, bodies::dismiss, id("offer")),
    entry("dismiss_notice", M, bodies::dismiss_notice),
    entry("dismiss_update", M, bodies::dismiss_update),
    entry("pause", M, bodies::pause, id("job")),
    entry("cancel", M, bodies::cancel, id("job")),
    entry("remove_jobs", M, bodies::remove_jobs, ids("jobs")),
    entry("start_now", M, bodies::start_now, id("job")),
    entry("resolve_clashes", M, bodies::resolve_clashes, id("job"), flag("replace")),
    entry("show_in_folder", M, bodies::show_in_folder, id("job")),
    entry("choose_download_dir", T, bodies::choose_download_dir),
    entry("set_speed_limit", M, bodies::set_speed_limit, limit("mbps")),
    entry("set_lanes", M, bodies::set_lanes, small("lanes")),
    entry("set_transport", M, bodies::set_transport, text("transport")),
    entry("set_remember_servers", M, bodies::set_remember_servers, flag("on")),
    entry("save_server", M, bodies::save_server, text("host"), text("transport"), small("lanes"),
          flag("autoUpdate")),
    entry("remove_server", M, bodies::remove_server, text("host")),
    entry("clear_servers", M, bodies::clear_servers),
    entry("use_automatic", M, bodies::use_automatic, id("job")),
    entry("change_lanes", M, bodies::change_lanes, id("job"), small("lanes")),
    entry("set_if_exists", M, bodies::set_if_exists, text("mode")),
    entry("set_start_mode", M, bodies::set_start_mode, text("mode")),
    entry("set_parallel", M, bodies::set_parallel, small("n")),
    entry("add_trusted_certificate", T, bodies::add_trusted_certificate),
    entry("remove_trusted_certificate", M, bodies::remove_trusted_certificate, text("fingerprint")),
    entry("welcomed", M, bodies::welcomed),
    entry("quit", M, bodies::quit),
    entry("support_status", M, bodies::support_status),
    entry("set_beta_updates", M, bodies::set_beta_updates, flag("on")),
    entry("check_update", T, bodies::check_update),
    entry("open_update", M, bodies::open_update, text("url")),
    entry("resume", M, bodies::resume, id("job")),
    entry("remove", M, bodies::remove, id("job")),
    entry("open_download", M, bodies::open_download),
    entry("build_version", M, bodies::build_version),
};

// The result points into the constant table and stays valid while the program runs; null means
// that no command has this name.
const Entry* find_entry(std::string_view name) {
    for (const auto& e : kTable)
        if (e.name == name) return &e;
    return nullptr;
}

// Reads every argument in table order, so the first bad one is the one
// reported and the body never sees a call it cannot take.
ArgResult<void> check_keys(const Entry& e, const CommandArgs& args) {
    for (size_t i = 0; i < e.key_count; ++i) {
        const Key& k = e.keys[i];
        ArgResult<void> ok;
        // The getters return different types, so this is generic and keeps only the error. The
        // value is thrown away, and the body reads it again from the same arguments.
        auto keep = [&](const auto& r) {
            if (!r) ok = std::unexpected(r.error());
        };
        // A new Arg value needs its own case here; without one, ok would stay a success and the
        // key would pass unchecked.
        switch (k.type) {
            case Arg::Id:
                keep(args.id(k.name));
                break;
            case Arg::Small:
                keep(args.small(k.name));
                break;
            case Arg::Limit:
                keep(args.limit(k.name));
                break;
            case Arg::Flag:
                keep(args.flag(k.name));
                break;
            case Arg::Text:
                keep(args.text(k.name));
                break;
            case Arg::Texts:
                keep(args.texts(k.name));
                break;
            case Arg::Ids:
                keep(args.ids(k.name));
                break;
        }
        // If save_server gets a number as its transport and no autoUpdate, only the transport is
        // reported.
        if (!ok) return ok;
    }
    return {};
}

}  // namespace

bool dispatch_command(Shell& shell, const std::shared_ptr<AppState>& state, std::string_view name,
                      std::string_view args_json, Reply& reply) {
    const Entry* e = find_entry(name);
    // The one path that returns false. The reply is untouched, so the caller still has to answer.
    if (!e) return false;
    // Tested after the lookup, so an unknown name gives false even while there is no state.
    if (!state) {
        reply.error(std::string(kNotReady));
        return true;
    }
    // From here on the table's name is used instead of the caller's: it views a string literal, so
    // it remains valid for a body that answers later.
    auto args = CommandArgs::parse(e->name, args_json);
    if (!args) {
        reply.error(std::move(args.error()));
        return true;
    }
    if (auto ok = check_keys(*e, *args); !ok) {
        reply.error(std::move(ok.error()));
        return true;
    }
    // Comes after the argument checks, so wrong arguments are reported first even for a command
    // without a body.
    if (!e->body) {
        reply.error(not_available_text(e->name));
        return true;
    }
    // The body now owns the answer. If it neither replies nor passes the Reply on, the destructor
    // answers with an error.
    e->body(Call{e->name, std::move(*args), std::move(reply), &shell, state});
    return true;
}

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    names.reserve(kTable.size());
    // The views refer to the table's string literals, so they outlive the returned list; the order
    // is the table's.
    for (const auto& e : kTable) names.push_back(e.name);
    return names;
}

bool command_runs_as_task(std::string_view name) {
    // An unknown name gives false, the same as a command that runs on the main loop.
    const Entry* e = find_entry(name);
    return e && e->runs == Runs::Task;
}

bool command_is_pending(std::string_view name) {
    const Entry* e = find_entry(name);
    return e && !e->body;
}

std::string unknown_command_text(std::string_view name) {
    // This name comes from outside and may hold any bytes, hence lossy_utf8; not_available_text is
    // given the table's own name by dispatch_command and copies it as it is.
    return "Vantoro Desktop has no command named \"" + lossy_utf8(name) + "\".";
}

std::string not_available_text(std::string_view name) {
    return "This build of Vantoro Desktop cannot do \"" + std::string(name) + "\" yet.";
}

std::optional<std::string> refuse_unwritable_paths(
    const std::vector<std::filesystem::path>& paths) {
    // One bad path refuses the whole choice: of three paths with a bad second one, the message
    // names the second and the third is not looked at. An empty list is accepted.
    for (const auto& p : paths)
        if (!valid_utf8(p.native()))
            return "Vantoro cannot use \"" + lossy_utf8(p.native()) +
                   "\": its name is not valid UTF-8 text. Rename it, then choose it again.";
    return std::nullopt;
}

uint64_t count_jobs_keeping_open(AppState& state) {
    uint64_t count = 0;
    // Held until the return, so the count describes one moment. A job that is no longer active
    // still counts while its receive stage is kFinishing, and a job meeting both tests counts
    // once: two active jobs and one finishing give 3.
    auto lock = state.lock();
    for (const auto& job : lock->jobs)
        if (is_active(job->state) ||
            (job->receive && job->receive->stage == receive::stage::kFinishing))
            ++count;
    return count;
}

bool refuse_close(AppState* state, Shell& shell) {
    // Without a state there are no jobs to lose, so closing is allowed.
    if (!state) return false;
    uint64_t count = count_jobs_keeping_open(*state);
    if (count == 0) return false;
    // Sent after the counting has released its lock. With 3 such jobs the event carries 3, and
    // true tells the caller to keep the window open.
    shell.emit("confirm-quit", std::to_string(count));
    return true;
}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        // The Reply being overwritten may still owe an answer, so that one is settled before its
        // sink is replaced. The exchange below empties the other Reply, which keeps its destructor
        // from answering too.
        if (sink_) sink_(std::unexpected(std::string(kNoAnswer)));
        sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
}

Reply::~Reply() {
    if (sink_) sink_(std::unexpected(std::string(kNoAnswer)));
}

void Reply::operator()(Answer answer) {
    // The sink is taken out before it is called, so a second answer, even one given from inside
    // the sink, finds nothing and is dropped.
    if (auto sink = std::exchange(sink_, nullptr)) sink(std::move(answer));
}

}  // namespace vantoro::desktop
