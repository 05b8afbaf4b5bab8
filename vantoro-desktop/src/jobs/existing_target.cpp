/*
 * Works out what already lies at a link offer's destination, so the offer can carry "folder",
 * "partial" or "file". Earlier answers are cleared first, so an offer without a local folder keeps
 * none of them.
 */
#include "vantoro/desktop/jobs/existing_target.hpp"

#include <sys/stat.h>

namespace vantoro::desktop {

namespace fs = std::filesystem;

namespace {
bool metadata_readable(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

// For "a.zip" the part is ".a.zip.vantoro-part", and the other two append ".resume" and ".seed" to
// that.
PartialFiles partial_file_paths(const fs::path& folder, std::string_view name) {
    std::string part = "." + std::string(name) + ".vantoro-part";
    return PartialFiles{folder / part, folder / (part + ".resume"), folder / (part + ".seed")};
}

void inspect_existing_target(LinkOffer& offer) {
    offer.clash.reset();
    offer.compare.reset();
    offer.progress.reset();
    offer.starting = false;
    offer.existing.reset();
    if (!offer.local) return;
    const auto& view = offer.ticket;
    fs::path target = *offer.local / view.file_name;
    if (view.set) {
        if (metadata_readable(target)) offer.existing = "folder";
    } else if (view.direction == "download") {
        // The partial file is tested first, so it wins when a finished file is there as well.
        if (metadata_readable(partial_file_paths(*offer.local, view.file_name).part))
            offer.existing = "partial";
        else if (metadata_readable(target))
            offer.existing = "file";
    }
}

}  // namespace vantoro::desktop
