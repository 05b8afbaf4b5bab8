/*
 * Keeps the chosen files, target folder and progress of link offers in the shared state. Changes
 * to the file list follow one pattern: copy what is needed under the lock, measure on disk without
 * it, then lock again and look the offer up by id, since it may be gone by then. Jobs are pumped
 * after the lock has been released. Portal sends, the offers with a receive part, also have their
 * list checked against the server's limits.
 */
#include "vantoro/desktop/link/offer_items.hpp"

#include <algorithm>

#include "vantoro/desktop/jobs/chosen_items.hpp"
#include "vantoro/desktop/jobs/existing_target.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/desktop/link/open_link.hpp"
#include "vantoro/receive/portal/limits.hpp"
#include "vantoro/util/utf8.hpp"

namespace vantoro::desktop {
namespace fs = std::filesystem;
namespace {

// Splits at '/' and drops empty and "." parts, so a//b/./c/ gives a, b, c. A ".." is kept as it
// is. The views point into p, which must outlive them.
std::vector<std::string_view> components(const fs::path& p) {
    std::vector<std::string_view> out;
    std::string_view s = p.native();
    while (!s.empty()) {
        const size_t slash = s.find('/');
        const std::string_view part = s.substr(0, slash);
        if (!part.empty() && part != ".") out.push_back(part);
        if (slash == std::string_view::npos) break;
        s.remove_prefix(slash + 1);
    }
    return out;
}

std::vector<fs::path> chosen_paths(const LinkOffer& offer) {
    std::vector<fs::path> paths;
    paths.reserve(offer.items.size());
    for (const auto& item : offer.items) paths.push_back(item.path);
    return paths;
}

// While this holds, the file list is frozen: add_offer_paths refuses with a message and
// change_items returns without a change.
bool starting_send(const LinkOffer& offer) {
    return offer.receive && offer.receive->stage == receive::stage::kStarting;
}

std::vector<std::string> limit_problems(const receive::SendInfo& send,
                                        const std::vector<fs::path>& paths) {
    auto files = plan_chosen_files(paths);
    // A list that cannot be read becomes a single problem of its own, so the offer shows the
    // reason in the place where limits are reported.
    if (!files) return {cannot_read_text(files.error())};
    return receive::limits_text(send, *files);
}

// Measures `paths` and, for a portal send, checks them against its limits
// (both without the lock); stores both on the offer when it is still there.
void remeasure(AppState& state, uint64_t id, const std::vector<fs::path>& paths,
               const std::optional<receive::SendInfo>& send) {
    auto measured = measure_offer_items(paths);
    std::optional<std::vector<std::string>> problems;
    if (send) problems = limit_problems(*send, paths);
    {
        auto lock = state.lock();
        if (LinkOffer* o = find_offer(*lock, id)) {
            // When measuring fails the offer ends up with no items and zero totals.
            // add_offer_paths differs: it keeps the earlier list.
            MeasuredItems m = measured ? std::move(*measured) : MeasuredItems{};
            o->items = std::move(m.items);
            o->total = m.total;
            o->file_count = m.file_count;
            if (o->receive && problems) o->receive->problems = std::move(*problems);
        }
    }
    pump_jobs(state);
}

// Rebuilds the list without `removed`; a null `removed` leaves `paths` empty and so clears the
// offer. Even an empty list goes through remeasure, which brings the totals and the limit problems
// up to date.
void change_items(AppState& state, uint64_t id, const fs::path* removed) {
    std::vector<fs::path> paths;
    std::optional<receive::SendInfo> send;
    {
        auto lock = state.lock();
        const LinkOffer* o = find_offer(*lock, id);
        if (!o || starting_send(*o)) return;
        if (removed)
            for (const auto& p : chosen_paths(*o))
                if (!same_path(p, *removed)) paths.push_back(p);
        // Copied out because `o` must not be used once the lock is gone.
        if (o->receive) send = o->receive->send;
    }
    remeasure(state, id, paths, send);
}

}  // namespace

// Call with the lock held and drop the pointer before releasing it: other threads may add or erase
// offers in between.
LinkOffer* find_offer(SharedState& s, uint64_t id) {
    for (auto& o : s.offers)
        if (o.id == id) return &o;
    return nullptr;
}

// Compares the text of the paths and does not ask the file system, so links and ".." are not
// resolved.
bool same_path(const fs::path& a, const fs::path& b) {
    return components(a) == components(b);
}

std::string cannot_read_text(std::string_view error) {
    return "Vantoro cannot read what was chosen: " + std::string(error);
}

std::expected<std::vector<engine::PlannedFile>, std::string> plan_chosen_files(
    const std::vector<fs::path>& paths) {
    // Nothing chosen is a valid, empty plan and not an error, so the engine is not asked.
    if (paths.empty()) return std::vector<engine::PlannedFile>{};
    for (const auto& p : paths)
        if (!valid_utf8(p.native())) return std::unexpected(std::string(kInvalidPathText));
    auto summary = engine::check_send_list(paths);
    if (!summary) return std::unexpected(summary.error().to_string());
    return std::move(summary->files);
}

void set_offer_local(AppState& state, uint64_t id, fs::path path) {
    {
        auto lock = state.lock();
        if (LinkOffer* o = find_offer(*lock, id)) {
            o->local = std::move(path);
            // A portal offer keeps the name in its ticket; for the others the chosen file may
            // change it.
            if (!o->receive) name_after_chosen_file(o->ticket, o->local);
            // Has to come after the folder and the name are set, because it works on the offer as
            // it stands now.
            inspect_existing_target(*o);
        }
    }
    pump_jobs(state);
}

// Adds what it can and returns a message for what it cannot; nullopt means there is nothing to
// report. The early refusals are returned without being stored, while messages from the measuring
// step and name clashes also become the notice.
std::optional<std::string> add_offer_paths(AppState& state, uint64_t id,
                                           const std::vector<fs::path>& paths) {
    std::vector<fs::path> list;
    std::optional<receive::SendInfo> send;
    {
        auto lock = state.lock();
        const LinkOffer* o = find_offer(*lock, id);
        if (!o) return std::string(kAlreadyUsed);
        if (!o->ticket.folder) return std::string("This link is for one file.");
        if (starting_send(*o))
            return std::string("The server is already checking what was chosen.");
        list = chosen_paths(*o);
        if (o->receive) send = o->receive->send;
    }
    // Collects names that clash. With /b/x.txt in the list, adding /a/x.txt is reported as x.txt,
    // but adding /b//x.txt is the same path and is passed over silently.
    std::vector<std::string> doubled;
    for (const auto& p : paths) {
        const auto parts = components(p);
        // A path such as "/" has no parts, and parts.back() below needs at least one.
        if (parts.empty()) continue;
        // `list` grows inside this loop, so duplicates within `paths` are caught as well as those
        // already on the offer.
        if (std::any_of(list.begin(), list.end(),
                        [&](const fs::path& q) { return same_path(p, q); }))
            continue;
        const std::string name = lossy_utf8(parts.back());
        if (std::any_of(list.begin(), list.end(), [&](const fs::path& q) {
                const auto q_parts = components(q);
                return !q_parts.empty() && lossy_utf8(q_parts.back()) == name;
            })) {
            doubled.push_back(name);
            continue;
        }
        list.push_back(p);
    }
    auto measured = measure_offer_items(list);
    std::optional<std::vector<std::string>> problems;
    // Skipped after a failed measurement, since the new list is then not stored and its problems
    // would not fit the old one.
    if (send && measured) problems = limit_problems(*send, list);

    std::optional<std::string> message;
    {
        auto lock = state.lock();
        LinkOffer* o = find_offer(*lock, id);
        // The offer's items stay untouched in this case, so an unreadable addition does not cost
        // the user the earlier choice.
        if (!measured) {
            message = cannot_read_text(measured.error());
        } else if (o) {
            o->items = std::move(measured->items);
            o->total = measured->total;
            o->file_count = measured->file_count;
            if (o->receive && problems) o->receive->problems = std::move(*problems);
            // Clashing names do not hold back the rest: the other paths have been stored just
            // above.
            if (!doubled.empty()) {
                std::string names;
                for (const auto& n : doubled) names += (names.empty() ? "" : ", ") + n;
                message = "Already chosen under the same name: " + names +
                          ". Rename one, or choose the folder that holds both.";
            }
        }
        // Without a message an earlier notice stays in place.
        if (message) lock->notice = message;
    }
    pump_jobs(state);
    return message;
}

void remove_offer_path(AppState& state, uint64_t id, const fs::path& path) {
    change_items(state, id, &path);
}

void clear_offer_items(AppState& state, uint64_t id) {
    change_items(state, id, nullptr);
}

// Checks `paths` as given, not the offer's own items, and stores nothing. A nullopt means that the
// offer is gone or is no portal send, which differs from an empty list of problems.
std::optional<std::vector<std::string>> offer_limit_problems(AppState& state, uint64_t id,
                                                             const std::vector<fs::path>& paths) {
    receive::SendInfo send;
    {
        auto lock = state.lock();
        const LinkOffer* o = find_offer(*lock, id);
        if (!o || !o->receive) return std::nullopt;
        send = o->receive->send;
    }
    return limit_problems(send, paths);
}

// Does nothing to an offer without a receive part. Setting the kStarting stage also freezes the
// file list, as starting_send reads it.
void set_offer_stage(AppState& state, uint64_t id, std::string_view stage) {
    {
        auto lock = state.lock();
        if (LinkOffer* o = find_offer(*lock, id); o && o->receive)
            o->receive->stage = std::string(stage);
    }
    pump_jobs(state);
}

// Returns false when the comparison no longer matters: the offer is gone, it is no longer
// "checking", or its folder or file name now leads to a different target. A true result means that
// the text is in place.
bool set_compare_progress(AppState& state, uint64_t id, const fs::path& target,
                          const std::string& text) {
    {
        auto lock = state.lock();
        auto it = std::find_if(lock->offers.begin(), lock->offers.end(), [&](const LinkOffer& o) {
            // `local` is tested before it is dereferenced, since an offer may have no folder yet.
            return o.id == id && o.compare == "checking" && o.local &&
                   same_path(*o.local / o.ticket.file_name, target);
        });
        if (it == lock->offers.end()) return false;
        // Unchanged text returns before pump_jobs, so repeated reports of the same progress cost
        // no extra round.
        if (it->progress == text) return true;
        it->progress = text;
    }
    pump_jobs(state);
    return true;
}

}  // namespace vantoro::desktop
