/*
 * Moves a received tree into its destination file by file, merging with the folders already there.
 * move_entries recreates each source folder at the target and recurses, and move_file_into_place
 * renames each other entry, or copies it when the two lie on different file systems. An error
 * stops the walk at once, with earlier files already moved, and the source folders are left
 * standing.
 */
#include "vantoro/engine/tree/move_into_place.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/rename.hpp"
#include "vantoro/engine/data/path_names.hpp"
#include "vantoro/engine/platform/folder_walk.hpp"
#include "vantoro/engine/tree/tree_index.hpp"
#include "vantoro/util/random.hpp"

namespace vantoro::engine {

namespace fs = std::filesystem;

namespace {

Error move_error(const fs::path& from, const fs::path& to, Error cause) {
    return std::move(cause).context("cannot move " + path_text(from) + " to " + path_text(to));
}

Result<void> create_folder(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fail_os(ec.value() ? ec.value() : EIO);
    return {};
}

Result<void> move_entries(const fs::path& source, const fs::path& target,
                          const std::optional<fs::path>& held, const fs::path& rel, bool top) {
    // Made before the names are read, so a folder without entries still arrives.
    VT_TRY(create_folder(target));
    auto names = platform::folder_names(source);
    if (!names) return std::unexpected(std::move(names).error());
    for (const std::string& name : *names) {
        // Kept-out names count only at the top; the same name deeper in the tree is moved like the
        // rest.
        if (top && is_kept_out_name(name)) continue;
        const fs::path from = source / name;
        const fs::path to = target / name;
        auto info = platform::entry_info(from);
        if (!info) return std::unexpected(std::move(info).error());
        if (info->kind == platform::EntryKind::Folder) {
            VT_TRY(move_entries(from, to, held, rel / name, false));
            continue;
        }
        // With `held` given, an occupied target keeps what it has and the new file goes aside:
        // "b.txt" in `rel` "a" lands at held/a/b.txt. Without `held`, the rename replaces an
        // existing file.
        if (held && platform::entry_info(to)) {
            const fs::path aside = *held / rel / name;
            VT_TRY(create_folder(aside.parent_path()));
            VT_TRY(move_file_into_place(from, aside));
            continue;
        }
        VT_TRY(move_file_into_place(from, to));
    }
    return {};
}

}  // namespace

Result<void> move_file_into_place(const fs::path& source, const fs::path& target) {
    auto renamed = platform::rename_path(source, target);
    if (renamed) return {};
    if (renamed.error().os_code() != EXDEV)
        return fail(move_error(source, target, renamed.error()));
    // Another file system: a whole copy beside the target first, then one
    // rename over it.
    auto name = last_normal_component(target);
    if (!name) return fail(move_error(source, target, Error("the target has no name")));
    // The copy sits in the target's own folder so that the final rename stays within one file
    // system and swaps the whole file in at once. The random number keeps leftovers and parallel
    // moves from sharing a name.
    const fs::path temp =
        parent_or_current(target) / ("." + *name + ".vantoro-move-" + std::to_string(random_u64()));
    auto copied = platform::copy_file_flushed(source, temp);
    if (!copied) return fail(move_error(source, target, std::move(copied).error()));
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // Saved first, because the unlink below may overwrite errno.
        int err = errno;
        ::unlink(temp.c_str());
        return fail(move_error(source, target, Error::os(err)));
    }
    // The target is already complete here, so a failure means that both copies exist.
    if (::unlink(source.c_str()) != 0) return fail_os(errno);
    return {};
}

Result<void> move_tree_into_place(const fs::path& source, const fs::path& target,
                                  const std::optional<fs::path>& held) {
    return move_entries(source, target, held, fs::path(), true);
}

}  // namespace vantoro::engine
