/*
 * Adds the calls from job_runner() to what load_state needs and moves the other arguments through;
 * the caller shares ownership of the resulting state.
 */
#include "vantoro/desktop/app/window_state.hpp"

#include "vantoro/desktop/run/runner.hpp"

namespace vantoro::desktop {

std::shared_ptr<AppState> load_window_state(Store store, std::filesystem::path exe_path,
                                            std::filesystem::path default_download_dir,
                                            Publisher publisher) {
    return load_state(std::move(store), std::move(exe_path), std::move(default_download_dir),
                      std::move(publisher), job_runner());
}

}  // namespace vantoro::desktop
