#pragma once
// Replacing a file as a whole: the content goes to a temporary file beside it,
// which is then renamed over the file, so readers see either the old or the
// complete new content. Every small file the program keeps (resume records,
// indexes, the settings folder's files, caches) is written this way.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "vantoro/util/error.hpp"

namespace vantoro::engine::platform {

struct ReplaceOptions {
    // Flush the temporary file before the rename and the folder after it, so a
    // crash or power loss leaves the old or the new content whole. A cache,
    // cheap to rebuild, may skip both.
    bool durable = true;
    // A temporary name of this writer's own (".<name>.<pid>.<random>.tmp"
    // beside the file), for files that several processes replace at once: with
    // one shared name their bytes could mix. Otherwise ".<name>.tmp", which the
    // next save of a file with one writer reuses, so a crash leaves nothing
    // behind for long (the next save also removes "<name>.tmp", the name
    // earlier versions used).
    bool private_temp = false;
    // Permissions of a new file, before the process's umask.
    mode_t mode = 0666;
};

// The names a replace of `path` without `private_temp` writes or removes
// beside it: its temporary file and the one earlier versions used. Nothing
// else may live under them.
std::vector<std::filesystem::path> replace_file_temporaries(const std::filesystem::path& path);

// Replaces `path` with `bytes`. The temporary file is never opened through a
// link, and is removed again when any step fails.
Result<void> replace_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                          const ReplaceOptions& options = {});

}  // namespace vantoro::engine::platform
