/*
 * Turns a drag event and its paths into the JSON payload for the page; refused paths become a
 * "leave" without paths, and the reason goes into the state's notice.
 */
#include "vantoro/desktop/app/drops.hpp"

#include "vantoro/desktop/app/commands.hpp"
#include "vantoro/desktop/jobs/pump.hpp"
#include "vantoro/util/json_writer.hpp"

namespace vantoro::desktop {

std::string drop_event_payload(AppState* state, std::string_view type,
                               const std::vector<std::filesystem::path>& paths) {
    json::Writer out;
    out.begin_object();
    if (auto refused = refuse_unwritable_paths(paths)) {
        if (state) {
            {
                // The inner block releases the lock before pump_jobs is handed the same state.
                auto lock = state->lock();
                lock->notice = std::move(*refused);
            }
            pump_jobs(*state);
        }
        out.field("type", "leave").key("paths").begin_array().end_array();
    } else {
        out.field("type", type).key("paths").begin_array();
        for (const auto& p : paths) out.put(p.native());
        out.end_array();
    }
    out.end_object();
    return out.take();
}

}  // namespace vantoro::desktop
