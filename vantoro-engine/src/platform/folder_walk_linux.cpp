#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vantoro/engine/platform/folder_walk.hpp"

namespace vantoro::engine::platform {

Result<EntryInfo> entry_info(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail_os(errno);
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

Result<std::vector<std::string>> folder_names(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail_os(errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int err = errno;
        ::close(fd);
        return fail_os(err);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(dir);
        if (!e) {
            int err = errno;
            ::closedir(dir);
            if (err != 0) return fail_os(err);
            return names;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
}

}  // namespace vantoro::engine::platform
