#pragma once
// Opening and making things inside a folder without ever following a link
// below it: the folder itself is reached as the caller names it, every name
// under it must be a real folder or file. A FIFO or device can never hold
// an open.

#include <cstdint>
#include <filesystem>

#include "vantoro/engine/platform/file.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine::platform {

enum class BelowOpen : uint8_t {
    Read,            // an existing file, read only
    Write,           // read and write; a missing file is made, an existing one kept as it is
    CreateTruncate,  // read and write; made or emptied
};

// A folder reached once, as the caller names it at that moment; everything
// opened or made through it lies below that very folder, so a transfer of
// many files resolves the folder's own path once instead of once a file.
class BelowFolder {
  public:
    static Result<BelowFolder> open(const std::filesystem::path& root);

    // A folder below this one, reached as open_file reaches a file (no link
    // on the way or at the end). Files of one folder opened through it are
    // resolved from there, a name each, instead of from the root every time.
    Result<BelowFolder> open_folder(const std::filesystem::path& relative) const;

    // As open_below, relative to this folder; `size`, when given, is set to
    // the file's size as opened. A file that Write or CreateTruncate makes
    // afresh is known to be an empty regular file and needs no further look.
    Result<File> open_file(const std::filesystem::path& relative, BelowOpen mode,
                           uint64_t* size = nullptr) const;
    // As create_folders_below, relative to this folder.
    Result<void> create_folders(const std::filesystem::path& relative) const;

  private:
    explicit BelowFolder(File dir) : dir_(std::move(dir)) {}
    File dir_;  // opened as a path only: it reads and writes nothing itself
};

// "refusing a reparse point as a part file" when a link lies on the way or
// at the end, "not a regular file" when the end is no regular file; other
// failures are the system error.
Result<File> open_below(const std::filesystem::path& root, const std::filesystem::path& relative,
                        BelowOpen mode);

// Makes every missing folder of `relative` under `root` (`root` itself must
// exist); a link or a file on the way fails as in open_below.
Result<void> create_folders_below(const std::filesystem::path& root,
                                  const std::filesystem::path& relative);

}  // namespace vantoro::engine::platform
