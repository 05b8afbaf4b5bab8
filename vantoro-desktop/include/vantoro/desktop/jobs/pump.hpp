#pragma once
// Every change to the shared state ends in pump_jobs: it starts the queued
// jobs that may start now and publishes the snapshot.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "vantoro/desktop/jobs/app_state.hpp"

namespace vantoro::desktop {

// Takes the queued jobs that hold their ticket text (all of them in "now"
// mode; else oldest first, as many as the parallel limit leaves beside the
// running jobs), marks them running, saves the list when it took any, starts
// them, then publishes. Call without holding the state lock.
void pump_jobs(AppState& state);

// A consistent copy of the visible state; takes the lock itself.
Snapshot publish_state(AppState& state);

// Publishes the current state. While one snapshot is being published on
// another thread, this only marks that another is due; that thread then
// publishes again, so the last state always reaches the page.
void publish(AppState& state);

// The hold folder of a set download: local / fileName / ".vantoro-held".
std::filesystem::path held_marker_path(const Job& job);

// Removes the listed jobs that are not active, saves, pumps; the number
// removed.
uint64_t remove_jobs_by_id(AppState& state, const std::vector<uint64_t>& ids);

}  // namespace vantoro::desktop
