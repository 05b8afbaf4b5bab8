#pragma once
// The bodies the command table points at. Each takes the whole call and
// answers it exactly once, at once or later from a task.

#include "vantoro/desktop/app/commands.hpp"

namespace vantoro::desktop::bodies {

void snapshot(Call call);
void dismiss_notice(Call call);
void welcomed(Call call);
void show_in_folder(Call call);
void open_download(Call call);
void remove_jobs(Call call);
void choose_download_dir(Call call);
void open_link(Call call);
void start(Call call);
void choose_folder(Call call);
void choose_file(Call call);
void choose_folders(Call call);
void choose_files(Call call);
void add_items(Call call);
void remove_item(Call call);
void clear_items(Call call);

inline constexpr std::string_view kCouldNotOpenBrowser = "Could not open your browser: ";

}  // namespace vantoro::desktop::bodies
