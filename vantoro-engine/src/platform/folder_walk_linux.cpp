/*
 * Looks at one path or at everything in a folder, without following links among the entries. The
 * two folder readers open the folder, where a link to it is followed, and hand the descriptor to
 * read_folder, which owns it from then on and calls back once per name. Names come in the order
 * the system gives them, unsorted.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vantoro/engine/platform/folder_walk.hpp"

namespace vantoro::engine::platform {

namespace {

EntryInfo info_of(const struct stat& st) {
    EntryInfo info;
    if (S_ISLNK(st.st_mode)) {
        info.kind = EntryKind::Link;
    } else if (S_ISDIR(st.st_mode)) {
        info.kind = EntryKind::Folder;
    } else if (S_ISREG(st.st_mode)) {
        info.kind = EntryKind::File;
        info.size = static_cast<uint64_t>(st.st_size);
    } else {
        info.kind = EntryKind::Special;
    }
    // tv_sec is already rounded down (tv_nsec is never negative).
    info.mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<int64_t>(st.st_mtim.tv_sec);
    return info;
}

// Every name of an open folder but "." and "..", handed to `each` with the
// folder's descriptor; the folder is closed at the end.
template <typename Each>
Result<void> read_folder(int fd, Each&& each) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // A failed fdopendir leaves the descriptor with us; errno is saved first because close may
        // overwrite it.
        int err = errno;
        ::close(fd);
        return fail_os(err);
    }
    for (;;) {
        // readdir returns null both at the end and on an error; only a cleared errno tells the two
        // apart.
        errno = 0;
        struct dirent* e = ::readdir(dir);
        if (!e) {
            int err = errno;
            ::closedir(dir);
            if (err != 0) return fail_os(err);
            return {};
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // The name lies in the directory stream's own storage and may be gone at the next readdir,
        // so a callback must copy what it keeps.
        each(::dirfd(dir), name);
    }
}

int open_folder(const std::filesystem::path& folder) {
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
}

}  // namespace

Result<EntryInfo> entry_info(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail_os(errno);
    return info_of(st);
}

Result<std::vector<std::string>> folder_names(const std::filesystem::path& folder) {
    int fd = open_folder(folder);
    if (fd < 0) return fail_os(errno);
    std::vector<std::string> names;
    VT_TRY(read_folder(fd, [&](int, std::string_view name) { names.emplace_back(name); }));
    return names;
}

Result<std::vector<FolderEntry>> folder_entries(const std::filesystem::path& folder) {
    int fd = open_folder(folder);
    if (fd < 0) return fail_os(errno);
    std::vector<FolderEntry> entries;
    VT_TRY(read_folder(fd, [&](int at, std::string_view name) {
        std::string text(name);
        struct stat st{};
        // Looked up relative to the open folder, so a rename of the folder meanwhile does no harm.
        // An entry that fails, such as one removed since it was listed, carries its own error and
        // the walk goes on.
        if (::fstatat(at, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            entries.push_back({std::move(text), fail_os(errno)});
        } else {
            entries.push_back({std::move(text), info_of(st)});
        }
    }));
    return entries;
}

}  // namespace vantoro::engine::platform
