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
    // one shared name their bytes could mix. Otherwise one shared name, which
    // the next save of a file with one writer reuses, so a crash leaves nothing
    // behind for long.
    bool private_temp = false;
    // The shared name: "<name>.tmp" (the side files beside a transfer's part
    // file), or with `hidden_temp` ".<name>.tmp" (the settings folder's files,
    // where a leftover must not show up as a file of the user's). A save also
    // removes a leftover under the other of the two names.
    bool hidden_temp = false;
    // Permissions of a new file, before the process's umask.
    mode_t mode = 0666;
};

// The names a replace of `path` without `private_temp` writes or removes
// beside it: "<name>.tmp" and ".<name>.tmp", whichever the options choose.
// Nothing else may live under them.
std::vector<std::filesystem::path> replace_file_temporaries(const std::filesystem::path& path);

// Replaces `path` with `bytes`. The temporary file is never opened through a
// link, and is removed again when any step fails.
Result<void> replace_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                          const ReplaceOptions& options = {});

}  // namespace vantoro::engine::platform
