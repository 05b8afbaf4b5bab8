/*
 * Builds the list of files and folders to send, together with the index that describes them. Walk
 * takes each given path, checks it and descends into folders, filling the index entries and the
 * send list side by side. Skipped files are then taken out of both and the offsets recounted, and
 * the index is written last, from what remains. The summary functions run the same build and keep
 * only names, sizes and totals.
 */
#include "vantoro/engine/tree/send_list.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "vantoro/engine/data/path_names.hpp"
#include "vantoro/engine/platform/folder_walk.hpp"
#include "vantoro/engine/progress/line_format.hpp"
#include "vantoro/engine/tree/index_path.hpp"
#include "vantoro/engine/tree/tree_index.hpp"

namespace vantoro::engine {

namespace fs = std::filesystem;
using platform::EntryKind;

namespace {

void skip_note(const std::string& text) {
    const std::string line = note_line("skip " + text);
    std::fputs(line.c_str(), stderr);
}

Error unsendable_name(const fs::path& path) {
    return Error("cannot send " + path_text(path) +
                 ": its name holds \"\\\" or \":\", which the receiving side refuses; rename it "
                 "first");
}

// Gathers state over all given paths. `entries` and `list.files` must name the same files in the
// same order, because the index gives sizes and the payload follows the list. `names` holds the
// index paths taken so far, across all roots.
struct Walk {
    SendList list;
    std::vector<IndexEntry> entries;
    std::unordered_set<std::string> names;

    void add_file(const fs::path& rel, std::string ipath, size_t root, uint64_t size,
                  int64_t mtime) {
        entries.push_back({std::move(ipath), size, TREE_ENTRY_MODE, mtime, false});
        // The running total before this file is its offset in the payload; the size is added only
        // afterwards.
        list.files.push_back({rel, root, size, mtime, list.total, TREE_ENTRY_MODE});
        list.total += size;
    }

    // `ipath` is the index path of `rel`.
    Result<void> walk(const fs::path& base, const fs::path& rel, const std::string& ipath,
                      size_t root) {
        const fs::path dir = base / rel;
        auto listed = platform::folder_entries(dir);
        if (!listed)
            return fail(std::move(listed).error().context("cannot read " + path_text(dir)));
        std::vector<platform::FolderEntry> here = std::move(*listed);
        // Folder order differs between file systems; sorting by bytes makes the same tree give the
        // same sequence.
        std::sort(here.begin(), here.end(),
                  [](const auto& x, const auto& y) { return x.name < y.name; });
        for (const platform::FolderEntry& entry : here) {
            const std::string& entry_name = entry.name;
            // Only notes and errors name the full path.
            auto full = [&] { return path_text(dir / entry_name); };
            const auto& info = entry.info;
            if (!info) {
                // One unreadable entry is noted and left out, whereas a folder that cannot be
                // listed fails the whole build.
                skip_note(full() + ": " + info.error().to_string());
                continue;
            }
            std::string entry_ipath = ipath + '/' + lossy_text(entry_name);
            // Different names on disk can become the same lossy text, which the index could not
            // tell apart. Links and special files claim their name too, as this runs before they
            // are skipped.
            if (!names.insert(entry_ipath).second)
                return fail("duplicate path " + entry_ipath + " in the transfer");
            switch (info->kind) {
                case EntryKind::Link:
                    skip_note("symlink " + full());
                    continue;
                case EntryKind::Special:
                    skip_note(full() + ": not a regular file");
                    continue;
                default:
                    break;
            }
            // Tested after the skips above, so a link or special file with such a name does not
            // stop the transfer.
            if (!is_plain_index_name(entry_name)) return fail(unsendable_name(dir / entry_name));
            const fs::path entry_rel = rel / entry_name;
            if (info->kind == EntryKind::File) {
                add_file(entry_rel, std::move(entry_ipath), root, info->size, info->mtime);
            } else {
                // The folder's own entry goes in ahead of its contents. `entry_ipath` is copied
                // here, not moved, because the walk below still needs it.
                entries.push_back({entry_ipath, 0, TREE_ENTRY_MODE, info->mtime, true});
                list.folders.push_back({entry_rel, root, TREE_ENTRY_MODE, info->mtime});
                VT_TRY(walk(base, entry_rel, entry_ipath, root));
            }
        }
        return {};
    }

    // Adds one path from the caller. Its last name becomes the top of the index paths and its
    // parent becomes a root: "/data/photos" gives root "/data" and entries such as "photos/a.jpg".
    Result<void> add_given(const fs::path& given) {
        // "x/" and "x/." name x itself; a path ending in ".." or a root has no name.
        auto name = last_normal_component(given);
        if (!name)
            return fail("cannot send " + path_text(given) +
                        ": the path does not end in a name; choose the folder itself");
        fs::path path;
        {
            // Trailing slashes and "/." are peeled until neither is left: "x/./" becomes "x/." and
            // then "x". With a trailing slash the system would follow a symlink, and the link
            // check below would miss it.
            std::string s = given.native();
            for (;;) {
                while (s.size() > 1 && s.back() == '/') s.pop_back();
                if (s.size() >= 2 && s.ends_with("/.")) {
                    s.resize(s.size() - 2);
                    continue;
                }
                break;
            }
            path = s;
        }
        auto info = platform::entry_info(path);
        if (!info) return fail(std::move(info).error().context("cannot read " + path_text(given)));
        if (info->kind == EntryKind::Link)
            return fail(path_text(given) + " is a symlink; copy the target by name");
        if (info->kind == EntryKind::Special)
            return fail("cannot send " + path_text(given) + ": not a regular file");
        if (!is_plain_index_name(*name)) return fail(unsendable_name(given));
        const std::string top = lossy_text(*name);
        const fs::path base = parent_or_current(path);
        auto base_info = platform::entry_info(base);
        if (!base_info) return std::unexpected(std::move(base_info).error());
        if (base_info->kind != EntryKind::Folder) return fail("not a directory");
        // Taken before the push, so it is the index of the root about to be added.
        const size_t root = list.roots.size();
        list.roots.push_back(base);
        // Two given paths with the same last name, such as "a/x" and "b/x", would collide at the
        // top of the tree.
        if (!names.insert(top).second) return fail("duplicate name " + top + " in the transfer");
        if (info->kind == EntryKind::Folder) {
            entries.push_back({top, 0, TREE_TOP_FOLDER_MODE, info->mtime, true});
            list.folders.push_back({*name, root, TREE_TOP_FOLDER_MODE, info->mtime});
            return walk(base, *name, top, root);
        }
        add_file(*name, top, root, info->size, info->mtime);
        return {};
    }

    // Removes files by index path from both lists; dropping them from one alone would make the
    // index disagree with the payload. Folders stay, even when they end up empty.
    void leave_out(const std::set<std::string>& skip) {
        if (skip.empty()) return;
        std::erase_if(entries, [&](const IndexEntry& e) { return !e.d && skip.contains(e.p); });
        std::erase_if(list.files,
                      [&](const SendFile& f) { return skip.contains(index_path(f.path)); });
        // Offsets must close the gaps: sizes 4, 6 and 5 start at 0, 4 and 10, and without the
        // second file the third starts at 4 and the total is 9.
        list.total = 0;
        for (SendFile& f : list.files) {
            f.offset = list.total;
            list.total += f.size;
        }
    }
};

}  // namespace

// A single path lends its own name, or "tree" if it has none; several paths, or none, give
// "files".
std::string tree_root_name(const std::vector<fs::path>& paths) {
    if (paths.size() != 1) return "files";
    auto name = last_normal_component(paths.front());
    return name ? lossy_text(*name) : "tree";
}

Result<SendList> build_tree_index(const std::vector<fs::path>& paths, const std::string& name,
                                  const std::set<std::string>& skip) {
    Walk w;
    // Given paths keep the caller's order; only the contents of folders are sorted.
    for (const fs::path& p : paths) VT_TRY(w.add_given(p));
    w.leave_out(skip);
    w.list.name = name;
    // Written after the skips, since the index must list just the files whose bytes will follow.
    w.list.index = write_tree_index(name, w.entries);
    return std::move(w.list);
}

Result<SendSummary> prepare_send_list(const std::vector<fs::path>& paths,
                                      const std::set<std::string>& skip) {
    if (paths.empty()) return fail("no paths to send");
    auto list = VT_TRY(build_tree_index(paths, tree_root_name(paths), skip));
    SendSummary out;
    out.files.reserve(list.files.size());
    for (const SendFile& f : list.files) out.files.push_back({index_path(f.path), f.size});
    out.folders = list.folders.size();
    out.packed = list.packed_size();
    return out;
}

// With nothing to skip, this fails on the same paths that a full send would.
Result<SendSummary> check_send_list(const std::vector<fs::path>& paths) {
    return prepare_send_list(paths, {});
}

}  // namespace vantoro::engine
