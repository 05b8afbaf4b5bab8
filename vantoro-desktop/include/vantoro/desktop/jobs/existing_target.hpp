#pragma once
// What already lies where a download will go.

#include <filesystem>
#include <string_view>

#include "vantoro/desktop/records/offer.hpp"

namespace vantoro::desktop {

struct PartialFiles {
    std::filesystem::path part;    // folder / ("." + name + ".vantoro-part")
    std::filesystem::path resume;  // the part file's name + ".resume"
    std::filesystem::path seed;    // the part file's name + ".seed"
};

// The side files of an unfinished download of `name` into `folder`.
PartialFiles partial_file_paths(const std::filesystem::path& folder, std::string_view name);

// Clears what an earlier look left on the offer and sets `existing`:
// "folder" for a set whose target exists, "partial" when a download's part
// file exists, "file" when its target exists, else none. A path whose
// attributes cannot be read counts as absent.
void inspect_existing_target(LinkOffer& offer);

}  // namespace vantoro::desktop
