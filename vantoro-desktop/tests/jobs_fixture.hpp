/*
 * Works on real folders and whole files in binary mode, and derives a job's names from its id so
 * that a test can predict them.
 */
#pragma once
// Helpers of the job list's tests: a fresh settings folder, files in it, and
// jobs made up for a test.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vantoro/desktop/jobs/app_state.hpp"

namespace vantoro::desktop::testing {

inline std::filesystem::path scratch_folder() {
    // mkdtemp writes the unique name over the six X in place, so it needs a string it may change.
    std::string pattern = (std::filesystem::temp_directory_path() / "vantoro-jobs-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

inline void put_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives empty text, so a missing file and an empty one look alike
// here.
inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Without a ticket the job has no ticket_text, and the pump leaves such a job queued.
inline Job make_job(uint64_t id, JobState state, uint64_t started_at = 100,
                    bool with_ticket = true) {
    Job j;
    j.id = id;
    j.ticket.host = "files.example.com";
    j.ticket.direction = "download";
    j.ticket.remote_path = "f" + std::to_string(id);
    j.ticket.file_name = j.ticket.remote_path;
    j.local = "/tmp";
    j.state = state;
    j.started_at = started_at;
    if (with_ticket) j.ticket_text = "ticket-" + std::to_string(id);
    return j;
}

}  // namespace vantoro::desktop::testing
