/*
 * Collects the regular files below a folder as slash-separated display paths, depth first, and
 * offers a bytewise sort for the result. The walk appends names in the order the platform returns
 * them, so a caller that needs a fixed order sorts afterwards.
 */
#include "vantoro/engine/tree/folder_listing.hpp"

#include <algorithm>
#include <cstdio>

#include "vantoro/engine/data/path_names.hpp"
#include "vantoro/engine/platform/folder_walk.hpp"
#include "vantoro/engine/progress/line_format.hpp"

namespace vantoro::engine {

void list_folder_recursive(const std::filesystem::path& folder, const std::string& prefix,
                           std::vector<std::string>& out) {
    auto names = platform::folder_names(folder);
    // An unreadable folder adds nothing and prints nothing; the walk goes on with its siblings.
    if (!names) return;
    for (const std::string& name : *names) {
        const std::filesystem::path full = folder / name;
        // The lossy text is for output only. The recursion opens `full`, which keeps the name's
        // real bytes.
        const std::string text =
            prefix.empty() ? lossy_text(name) : prefix + "/" + lossy_text(name);
        auto info = platform::entry_info(full);
        if (!info) continue;
        switch (info->kind) {
            // Links are neither listed nor followed, so a link to a parent folder cannot make the
            // recursion endless.
            case platform::EntryKind::Link:
                break;
            case platform::EntryKind::Special: {
                const std::string line =
                    note_line("skip " + path_text(full) + ": not a regular file");
                std::fputs(line.c_str(), stderr);
                break;
            }
            case platform::EntryKind::Folder:
                list_folder_recursive(full, text, out);
                break;
            case platform::EntryKind::File:
                out.push_back(text);
                break;
        }
    }
}

void sort_names(std::vector<std::string>& names) {
    // std::string compares its bytes as unsigned values.
    std::stable_sort(names.begin(), names.end());
}

}  // namespace vantoro::engine
