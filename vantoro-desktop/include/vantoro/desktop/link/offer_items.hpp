#pragma once
// The changes an offer card takes before it starts: its destination or single
// file, the files and folders chosen for a send (checked against a receive
// portal's limits on every change), a portal send's stage, and the progress
// line of a comparison with the server's copy. Each finds the offer by id
// under the state lock, reads the disk without it, finds the offer again to
// store, and ends with the pump. Call without the lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/desktop/jobs/app_state.hpp"
#include "vantoro/engine/engine.hpp"

namespace vantoro::desktop {

void set_offer_local(AppState& state, uint64_t offer, std::filesystem::path path);

// Adds the paths in order: a root, a path already chosen or one whose name is
// already chosen is not added (a name is named in the answer). Answers the
// sentence for the page, or nothing.
std::optional<std::string> add_offer_paths(AppState& state, uint64_t offer,
                                           const std::vector<std::filesystem::path>& paths);
void remove_offer_path(AppState& state, uint64_t offer, const std::filesystem::path& path);
void clear_offer_items(AppState& state, uint64_t offer);

// What breaks the portal's limits if `paths` were sent; none for an offer
// that is gone or no portal send.
std::optional<std::vector<std::string>> offer_limit_problems(
    AppState& state, uint64_t offer, const std::vector<std::filesystem::path>& paths);

void set_offer_stage(AppState& state, uint64_t offer, std::string_view stage);

// Shows `text` as the progress of the offer's comparison of `target`; false
// when the offer is gone or no longer comparing that file. The same text
// again publishes nothing.
bool set_compare_progress(AppState& state, uint64_t offer, const std::filesystem::path& target,
                          const std::string& text);

// The offer with this id, or null; under the lock.
LinkOffer* find_offer(SharedState& state, uint64_t offer);

// Two paths are the same when their "/"-separated components are, empty and
// "." components not counting.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The files a send of `paths` would list, or the walk's failure as text.
std::expected<std::vector<engine::PlannedFile>, std::string> plan_chosen_files(
    const std::vector<std::filesystem::path>& paths);
// "Vantoro cannot read what was chosen: {error}".
std::string cannot_read_text(std::string_view error);

}  // namespace vantoro::desktop
