#include "vantoro/engine/data/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vantoro/engine/data/path_names.hpp"
#include "vantoro/engine/platform/replace_file.hpp"

namespace vantoro::engine {

namespace fs = std::filesystem;

namespace {

constexpr char kReparse[] = "refusing a reparse point as a part file";
constexpr char kForeign[] = "refusing to read a linked or foreign part file";

// A regular file with no other name: anything else is never written or read
// as a part file or side file. A second hard link would let a write land in
// another name's file.
bool is_own_regular_file(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

}  // namespace

Result<fs::path> part_file_path(const fs::path& destination) {
    auto name = last_normal_component(destination);
    if (!name) return fail("bad file name " + path_text(destination));
    return parent_or_current(destination) / ("." + lossy_text(*name) + ".vantoro-part");
}

Result<platform::File> create_part_file(const fs::path& path) {
    ::unlink(path.c_str());  // nothing there, a folder or a busy file: the create reports it
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail_os(errno);
    platform::File file(fd);
    auto st = VT_TRY(file.stat());
    if (!S_ISREG(st.st_mode)) return fail(kReparse);
    return file;
}

Result<platform::File> open_existing_no_follow(const fs::path& path) {
    // O_NONBLOCK: a FIFO at the path must not hold the open.
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) return fail(kReparse);
        return fail_os(errno);
    }
    return platform::File(fd);
}

Result<OpenedPart> open_part_file(const fs::path& path, bool keep) {
    if (keep) {
        auto existing = open_existing_no_follow(path);
        if (existing) {
            auto st = VT_TRY(existing->stat());
            if (is_own_regular_file(st)) return OpenedPart{std::move(*existing), true};
        }
    }
    return OpenedPart{VT_TRY(create_part_file(path)), false};
}

Result<std::vector<uint8_t>> read_side_file(const fs::path& path) {
    auto file = VT_TRY(open_existing_no_follow(path));
    auto st = VT_TRY(file.stat());
    if (!is_own_regular_file(st)) return fail(kForeign);
    return vantoro::read_bytes_to_end(file);
}

std::vector<fs::path> atomic_write_side_paths(const fs::path& path) {
    return platform::replace_file_temporaries(path);
}

Result<void> write_file_atomically(const fs::path& path, std::span<const uint8_t> bytes) {
    return platform::replace_file(path, bytes);
}

}  // namespace vantoro::engine
