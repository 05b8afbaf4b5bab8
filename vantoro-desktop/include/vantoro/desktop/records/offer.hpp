#pragma once
// A link that was opened but not yet started: the offer card. Offers live in
// memory only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/desktop/records/pinned_file.hpp"
#include "vantoro/desktop/records/ticket_view.hpp"
#include "vantoro/receive/portal/records.hpp"
#include "vantoro/util/error.hpp"
#include "vantoro/util/json_writer.hpp"

namespace vantoro::desktop {

using receive::Receive;

// One chosen item of an offer.
struct OfferItem {
    std::filesystem::path path{};
    std::string name{};  // the last component, shown as text
    bool folder = false;
    uint64_t size = 0;   // bytes of its files
    uint64_t files = 0;  // number of its files
    bool operator==(const OfferItem&) const = default;
};

struct LinkOffer {
    uint64_t id = 0;
    TicketView ticket;
    std::optional<std::filesystem::path> local;
    bool first_time = false;
    std::optional<uint64_t> continues;
    bool resuming = false;
    std::optional<std::string> existing;  // "folder", "file" or "partial"
    std::optional<FileClash> clash;
    std::optional<std::string> compare;
    std::optional<std::string> progress;
    bool starting = false;
    std::vector<OfferItem> items;
    uint64_t total = 0;
    uint64_t file_count = 0;
    std::optional<Receive> receive;
    // Memory only: never written anywhere.
    std::string ticket_text;
    std::optional<std::string> again;
    bool replace = false;              // the job replaces the server's copy without asking
    std::optional<PinnedFile> pinned;  // how the file to send was checked
    // The comparison found the server's copy the same: the job made from the
    // offer ends at once without a transfer.
    bool identical = false;
};

// Writes the offer's keys as the page reads them; a path that is not valid
// UTF-8 fails with "path contains invalid UTF-8 characters".
Result<void> write_offer(json::Writer& out, const LinkOffer& offer);

}  // namespace vantoro::desktop
