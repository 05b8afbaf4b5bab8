#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/flush.hpp"
#include "vantoro/engine/platform/file.hpp"
#include "vantoro/engine/platform/replace_file.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/random.hpp"

namespace vantoro::engine::platform {

namespace fs = std::filesystem;

namespace {

// "<name>.tmp" beside the file, or hidden as ".<name>.tmp"; a private name
// is always hidden, with this process and a random part in it.
fs::path temporary_path(const fs::path& path, const ReplaceOptions& options) {
    const std::string file = path.filename().string();
    if (!options.private_temp)
        return path.parent_path() / ((options.hidden_temp ? "." : "") + file + ".tmp");
    uint8_t nonce[8];
    fill_random(nonce);
    return path.parent_path() /
           ("." + file + "." + std::to_string(::getpid()) + "." + hex_encode(nonce) + ".tmp");
}

// The shared name the other choice of `hidden_temp` writes through: a crash
// under it, or a version that wrote the file through it, leaves it behind.
fs::path other_temporary_path(const fs::path& path, const ReplaceOptions& options) {
    ReplaceOptions other = options;
    other.private_temp = false;
    other.hidden_temp = !options.hidden_temp;
    return temporary_path(path, other);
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
    return {temporary_path(path, {.hidden_temp = false}),
            temporary_path(path, {.hidden_temp = true})};
}

Result<void> replace_file(const fs::path& path, std::span<const uint8_t> bytes,
                          const ReplaceOptions& options) {
    const fs::path temp = temporary_path(path, options);
    // The other shared name of a file is the temporary name of a side file
    // beside it (the record of ".x" is written through the name the record of
    // "x" was written through before): a save of that one, clearing its
    // leftover, may take this temporary file away before the rename. Written
    // again, it goes through.
    for (int attempt = 1;; ++attempt) {
        bool renaming = false;
        auto written = write_temporary(temp, bytes, options);
        if (written) {
            renaming = true;
            if (file_ops().rename(temp.c_str(), path.c_str()) != 0) written = fail_os(errno);
        }
        if (written) break;
        ::unlink(temp.c_str());
        if (renaming && written.error().os_code() == ENOENT && attempt < 3) continue;
        return written;
    }
    if (!options.private_temp) ::unlink(other_temporary_path(path, options).c_str());
    if (options.durable) return sync_folder(path.parent_path());
    return {};
}

}  // namespace vantoro::engine::platform
