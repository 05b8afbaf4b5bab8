#pragma once
// The window's shared state as start-up makes it: loaded from the settings
// folder with the job runner behind it, so a job the page starts, resumes or
// the pump takes from the queue runs its transfer worker.

#include <filesystem>
#include <memory>

#include "vantoro/desktop/jobs/app_state.hpp"

namespace vantoro::desktop {

// Loads the state with the job runner's calls behind it.
std::shared_ptr<AppState> load_window_state(Store store, std::filesystem::path exe_path,
                                            std::filesystem::path default_download_dir,
                                            Publisher publisher);

}  // namespace vantoro::desktop
