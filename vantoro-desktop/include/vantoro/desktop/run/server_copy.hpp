#pragma once
// A one-file download into a file that already exists, checked on the offer
// card before any job is made: with "ask" the card learns the size and date
// of the server's copy beside the local file's; with "compare" the two are
// compared, and an identical copy becomes a job that ends at once, while
// anything else leaves a verdict on the card.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "vantoro/desktop/jobs/app_state.hpp"

namespace vantoro::desktop {

// Thread bodies, each given the offer's id, the file at the destination and
// the offer's ticket text. The offer is found again by id each time: one
// removed, pointed elsewhere or no longer comparing is left alone.
void wait_for_server_copy(std::shared_ptr<AppState> state, uint64_t offer,
                          const std::filesystem::path& target, TicketText ticket_text);
void compare_with_server_copy(std::shared_ptr<AppState> state, uint64_t offer,
                              std::filesystem::path target, TicketText ticket_text);

// "Reading your copy to compare: {pct}%" as the offer's progress.
bool offer_copy_progress_text(AppState& state, uint64_t offer, const std::filesystem::path& target,
                              uint64_t done, uint64_t total);
// "Reading the server's copy to compare: {pct}%" as the offer's progress.
bool report_server_copy_progress(AppState& state, uint64_t offer,
                                 const std::filesystem::path& target, uint64_t done,
                                 uint64_t total);

}  // namespace vantoro::desktop
