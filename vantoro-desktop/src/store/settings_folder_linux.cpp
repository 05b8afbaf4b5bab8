/*
 * Finds the per-user settings folder and reads, replaces and sets aside the files in it. Writing
 * goes through create_settings_folder first, so callers need not prepare the folder. Reading comes
 * in two strengths: read_saved_file tells a missing file from a failed read, while
 * read_settings_file folds both into an empty result.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vantoro/desktop/store/settings_folder.hpp"
#include "vantoro/engine/engine.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kAppFolder = "io.vantoro.desktop";

// Owns the descriptor and closes it on every return path. It must not be copied, or the same
// number would be closed twice.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// A relative, empty or unset variable is passed over. With XDG_CONFIG_HOME unset and HOME=/home/u
// the result is /home/u/.config/io.vantoro.desktop.
std::optional<fs::path> resolve_settings_folder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return fs::path(config) / kAppFolder;
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home) / ".config" / kAppFolder;
    return std::nullopt;
}

Result<void> create_settings_folder(const fs::path& folder) {
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        // Folders already there, "/" included, answer EEXIST and keep their mode; 0700 applies to
        // new ones only.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fail_os(errno);
    }
    // EEXIST is also the answer for a plain file of that name, so the end result is checked to be
    // a folder.
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return fail_os(errno);
    if (!S_ISDIR(st.st_mode)) return fail_os(ENOTDIR);
    return {};
}

Result<void> replace_file(const fs::path& folder, std::string_view name, std::string_view content,
                          bool durable) {
    VT_TRY(create_settings_folder(folder));
    return engine::platform::replace_file(
        folder / name, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()),
        {.durable = durable, .private_temp = false, .hidden_temp = true, .mode = 0600});
}

Result<std::optional<std::string>> read_saved_file(const fs::path& folder, std::string_view name) {
    fs::path path = folder / name;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check below then
    // refuses it.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) {
        // A missing file is a success holding an empty optional, not an error.
        if (errno == ENOENT) return std::optional<std::string>();
        return fail_os(errno);
    }
    struct stat st{};
    if (::fstat(file.fd, &st) != 0) return fail_os(errno);
    if (S_ISDIR(st.st_mode)) return fail_os(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    std::string out;
    // The size is only a hint for the buffer. The loop reads until end of file, so a file that
    // grows or shrinks meanwhile is still read to its end.
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return std::optional<std::string>(std::move(out));
}

std::optional<std::string> read_settings_file(const fs::path& folder, std::string_view name) {
    auto read = read_saved_file(folder, name);
    if (!read) return std::nullopt;
    return std::move(*read);
}

bool set_aside_unreadable(const fs::path& folder, std::string_view name, uint64_t now_secs) {
    const fs::path from = folder / name;
    const std::string aside = std::string(name) + ".unreadable-" + std::to_string(now_secs);
    // Never replace an earlier copy kept aside, even one of the same second.
    for (int n = 1; n <= 100; ++n) {
        const fs::path to = folder / (n == 1 ? aside : aside + "-" + std::to_string(n));
        // RENAME_NOREPLACE makes the check and the move one step. A taken name gives EEXIST and
        // the next is tried: ".unreadable-50", then ".unreadable-50-2", up to "-100".
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

void report_save_failure(std::string_view name, const Error& error) {
    std::string line =
        "vantoro-desktop: could not save " + std::string(name) + ": " + error.to_string() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace vantoro::desktop
