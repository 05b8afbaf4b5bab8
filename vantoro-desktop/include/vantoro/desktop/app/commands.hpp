#pragma once
// The page's commands: one table of names, each with its argument keys and
// types, whether it answers at once on the main loop or as a task, and its
// body. The shell hands every call of the page to dispatch_command.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/desktop/app/command_args.hpp"
#include "vantoro/desktop/app/shell.hpp"
#include "vantoro/desktop/jobs/app_state.hpp"

namespace vantoro::desktop {

// One call of the page as a body sees it.
struct Call {
    std::string_view name;
    CommandArgs args;
    Reply reply;
    Shell* shell = nullptr;
    std::shared_ptr<AppState> state;  // never null inside a body
};

// Answers one call of the page, at once or through a task; called on the
// main loop. Takes the reply when `name` is one of the commands (compared
// exactly, letter case included); otherwise leaves it and returns false, and
// the shell answers with unknown_command_text. `state` is null until start-up has loaded it.
bool dispatch_command(Shell& shell, const std::shared_ptr<AppState>& state, std::string_view name,
                      std::string_view args_json, Reply& reply);

// The names of every command, in table order.
std::vector<std::string_view> command_names();
// The commands that answer through a task rather than at once.
bool command_runs_as_task(std::string_view name);
// The commands whose bodies this build does not have yet: they check their
// arguments and answer not_available_text.
bool command_is_pending(std::string_view name);

std::string unknown_command_text(std::string_view name);
std::string not_available_text(std::string_view name);
inline constexpr std::string_view kNotReady =
    "Vantoro Desktop is still starting. Try again in a moment.";

// A path that cannot be written to JSON exactly is refused where it enters
// (a picker, a drop): the sentence naming it, or none when every path is
// valid text.
std::optional<std::string> refuse_unwritable_paths(const std::vector<std::filesystem::path>& paths);

// How many transfers a close would cut off: running and queued jobs, and
// receive-portal sends still confirming with the portal (their upload
// token lives in memory only).
uint64_t count_jobs_keeping_open(AppState& state);

// The window's close check: true when the close must be refused; the page
// then gets "confirm-quit" with the count. Without a state nothing is
// running yet and the window may close.
bool refuse_close(AppState* state, Shell& shell);

}  // namespace vantoro::desktop
