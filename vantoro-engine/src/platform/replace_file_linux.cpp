#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "vantoro/engine/platform/file.hpp"
#include "vantoro/engine/platform/replace_file.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/random.hpp"

namespace vantoro::engine::platform {

namespace fs = std::filesystem;

namespace {

// Hidden beside the file (".<name>.tmp"), so a leftover does not show up in a
// listing as if it were the user's own file.
fs::path temporary_path(const fs::path& path, bool private_temp) {
    std::string name = "." + path.filename().string();
    if (private_temp) {
        uint8_t nonce[8];
        fill_random(nonce);
        name += "." + std::to_string(::getpid()) + "." + hex_encode(nonce);
    }
    return path.parent_path() / (name + ".tmp");
}

// Where earlier versions put the one shared temporary file ("<path>.tmp").
fs::path earlier_temporary_path(const fs::path& path) {
    fs::path temp = path;
    temp += ".tmp";
    return temp;
}

Result<void> sync_folder(const fs::path& folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail_os(errno);
    File dir(fd);
    return dir.sync_all();
}

Result<void> write_temporary(const fs::path& temp, std::span<const uint8_t> bytes,
                             const ReplaceOptions& options) {
    // A shared name may be a crash's leftover, or anything else someone put there;
    // the exclusive create below refuses whatever is still in the way.
    if (!options.private_temp) ::unlink(temp.c_str());
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (fd < 0) return fail_os(errno);
    File file(fd);
    VT_TRY(file.write_all_at(0, bytes));
    if (options.durable) VT_TRY(file.sync_all());
    file.close();
    return {};
}

}  // namespace

std::vector<fs::path> replace_file_temporaries(const fs::path& path) {
    return {temporary_path(path, false), earlier_temporary_path(path)};
}

Result<void> replace_file(const fs::path& path, std::span<const uint8_t> bytes,
                          const ReplaceOptions& options) {
    const fs::path temp = temporary_path(path, options.private_temp);
    auto written = write_temporary(temp, bytes, options);
    if (written && file_ops().rename(temp.c_str(), path.c_str()) != 0) written = fail_os(errno);
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    // A crash of an earlier version may have left its temporary file.
    if (!options.private_temp) ::unlink(earlier_temporary_path(path).c_str());
    if (options.durable) return sync_folder(path.parent_path());
    return {};
}

}  // namespace vantoro::engine::platform
