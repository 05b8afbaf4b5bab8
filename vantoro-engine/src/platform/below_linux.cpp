/*
 * Opens files and creates folders by paths relative to a root folder, refusing symbolic links
 * within the relative part. A BelowFolder holds a descriptor of its root, and lookups start from
 * that descriptor instead of a path text, so renaming the root does not redirect them. Opens go
 * through openat2 where the kernel has it and otherwise walk the path one name at a time;
 * create_folders takes such steps itself. open_below and create_folders_below do the same for a
 * single use, opening the root for just that call.
 */
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "vantoro/engine/platform/below.hpp"

namespace vantoro::engine::platform {

namespace {

constexpr char kLink[] = "refusing a reparse point as a part file";

// Owns one descriptor, with -1 meaning none. Move assignment swaps, so in "at = Fd(next)" the
// temporary takes the old folder's descriptor and closes it at the end of the statement.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// Shared by the whole process once the kernel has answered ENOSYS. It guards no other data, so
// relaxed loads are enough: a thread that sees the old value merely gets ENOSYS once more.
std::atomic<bool> openat2_missing{false};

Result<Fd> open_root(const std::filesystem::path& root) {
    // An O_PATH descriptor serves as a starting point for the openat family but cannot read the
    // folder. Links in the root path itself are followed, and an empty root means the current
    // folder.
    int fd = ::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_os(errno);
    return Fd(fd);
}

// ELOOP is the answer to a link, and EXDEV is openat2's answer to a path that would leave the
// starting folder; both get the same message.
std::unexpected<Error> open_error(int err) {
    if (err == ELOOP || err == EXDEV) return fail(kLink);
    return fail_os(err);
}

// One name at a time, no link followed at any step.
int open_stepwise(int dir, const std::filesystem::path& relative, int flags, mode_t mode) {
    // The walk replaces and closes its descriptor at each step, so it works on a duplicate and
    // leaves the caller's open.
    Fd at(::dup(dir));
    if (at.fd < 0) return -1;
    auto it = relative.begin();
    std::vector<std::string> names;
    // Empty and "." parts name no step of their own: "a/./b/" becomes the names a and b.
    for (; it != relative.end(); ++it)
        if (!it->empty() && it->native() != ".") names.push_back(it->native());
    if (names.empty()) {
        errno = EINVAL;
        return -1;
    }
    // O_NOFOLLOW guards only the last name of a path, so each folder is opened by itself and only
    // the final name gets the caller's flags.
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        int next = ::openat(at.fd, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return -1;
        at = Fd(next);
    }
    return ::openat(at.fd, names.back().c_str(), flags | O_NOFOLLOW, mode);
}

int open_at(int dir, const std::filesystem::path& relative, int flags, mode_t mode) {
    if (!openat2_missing.load(std::memory_order_relaxed)) {
        struct open_how how{};
        how.flags = static_cast<uint64_t>(flags);
        // openat2 rejects a nonzero mode with EINVAL when nothing is to be created, unlike openat,
        // which ignores it.
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (;;) {
            long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            // openat2 can return EAGAIN when a rename or mount elsewhere races with the lookup, so
            // it is simply tried again.
            if (errno == EAGAIN || errno == EINTR) continue;
            if (errno != ENOSYS) return -1;
            openat2_missing.store(true);
            break;
        }
    }
    return open_stepwise(dir, relative, flags, mode);
}

}  // namespace

Result<BelowFolder> BelowFolder::open(const std::filesystem::path& root) {
    auto dir = VT_TRY(open_root(root));
    // release gives the descriptor to the File, so that it is not closed twice.
    return BelowFolder(File(dir.release()));
}

Result<BelowFolder> BelowFolder::open_folder(const std::filesystem::path& relative) const {
    int fd = open_at(dir_.fd(), relative, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return open_error(errno);
    return BelowFolder(File(fd));
}

Result<File> BelowFolder::open_file(const std::filesystem::path& relative, BelowOpen mode,
                                    uint64_t* size) const {
    if (mode != BelowOpen::Read) {
        // Most files written are new: made here with O_EXCL, the file is an
        // empty regular file of ours, so neither a status nor the
        // non-blocking flag (for FIFOs and devices) is needed. A name that
        // exists, even as a link, is opened the careful way below.
        int fd =
            open_at(dir_.fd(), relative, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            if (size) *size = 0;
            return File(fd);
        }
        // Only an existing name goes on to the second open; any other error would just come back
        // there.
        if (errno != EEXIST) return open_error(errno);
    }
    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before the check for
    // a regular file could refuse it.
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
    switch (mode) {
        case BelowOpen::Read:
            flags |= O_RDONLY;
            break;
        case BelowOpen::Write:
            // O_CREAT is still needed here, because the name may have been removed since the
            // exclusive open found it.
            flags |= O_RDWR | O_CREAT;
            break;
        case BelowOpen::CreateTruncate:
            flags |= O_RDWR | O_CREAT | O_TRUNC;
            break;
    }
    int fd = open_at(dir_.fd(), relative, flags, 0666);
    if (fd < 0) return open_error(errno);
    File file(fd);
    auto st = VT_TRY(file.stat());
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    // Reads and writes of a regular file never wait for O_NONBLOCK's sake,
    // but the flag has done its job at the open. It is the only flag asked
    // for that F_SETFL changes, so clearing them all clears just it.
    (void)::fcntl(fd, F_SETFL, 0);
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return file;
}

// Creates each missing folder along the path and accepts those that exist. Folders made before a
// failure stay in place.
Result<void> BelowFolder::create_folders(const std::filesystem::path& relative) const {
    Fd at(::dup(dir_.fd()));
    if (at.fd < 0) return fail_os(errno);
    for (const auto& part : relative) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        // EEXIST does not say what kind of thing exists; the open that follows accepts only a real
        // folder.
        if (::mkdirat(at.fd, name.c_str(), 0777) != 0 && errno != EEXIST) return fail_os(errno);
        int next = ::openat(at.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // Saved before fstatat, which may overwrite errno.
            int err = errno;
            if (err == ENOTDIR) {
                // With O_DIRECTORY and O_PATH, a link is reported as ENOTDIR, just like a plain
                // file. Looking at the name without following it tells the two apart, so that a
                // link gets its own message.
                struct stat st{};
                if (::fstatat(at.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode))
                    return fail(kLink);
            }
            return open_error(err);
        }
        at = Fd(next);
    }
    return {};
}

Result<File> open_below(const std::filesystem::path& root, const std::filesystem::path& relative,
                        BelowOpen mode) {
    auto folder = VT_TRY(BelowFolder::open(root));
    // The root's descriptor is needed only during the open; the returned File has its own.
    return folder.open_file(relative, mode);
}

Result<void> create_folders_below(const std::filesystem::path& root,
                                  const std::filesystem::path& relative) {
    auto folder = VT_TRY(BelowFolder::open(root));
    return folder.create_folders(relative);
}

}  // namespace vantoro::engine::platform
