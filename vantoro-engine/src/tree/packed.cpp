/*
 * Serves reads from a packed stream, which is the tree index followed by the contents of the files
 * in list order. read_packed_at maps each stream position to the index or to a file, and opens
 * that file through the caller's FileSlot. The slot carries the root folder, the last parent
 * folder and the open file from one call to the next, so sequential reads repeat few lookups.
 */
#include "vantoro/engine/tree/packed.hpp"

#include <algorithm>
#include <cstring>

#include "vantoro/engine/platform/below.hpp"
#include "vantoro/engine/tree/index_path.hpp"

namespace vantoro::engine {

Result<const platform::BelowFolder*> folder_in_slot(const std::filesystem::path& root,
                                                    FileSlot& slot) {
    if (!slot.folder || slot.folder_path != root) {
        // The parent was opened below the old root. If it stayed, an equal relative folder under
        // the new root would match it and open the wrong file.
        slot.parent.reset();
        auto folder = VT_TRY(platform::BelowFolder::open(root));
        slot.folder = std::move(folder);
        slot.folder_path = root;
    }
    // Points into the slot and holds only until the slot's folder is replaced.
    return &*slot.folder;
}

Result<void> open_file_in_slot(const std::filesystem::path& root,
                               const std::filesystem::path& relative, bool write, FileSlot& slot) {
    const platform::BelowFolder* folder = VT_TRY(folder_in_slot(root, slot));
    // Files come in runs of one folder: that folder is looked up once and
    // each file opened by its name alone below it.
    const std::string& text = relative.native();
    const size_t slash = text.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view() : std::string_view(text).substr(slash + 1);
    const platform::BelowFolder* at = folder;
    std::filesystem::path by_name;
    // For "a/b/c.txt" the folder is "a/b" and the name "c.txt". A path without a slash, with its
    // only slash in front, or with a last name that is not plain is opened whole from the root
    // folder.
    if (slash != std::string::npos && slash > 0 && is_plain_index_name(name)) {
        const std::string_view dir(text.data(), slash);
        if (!slot.parent || slot.parent_path != dir) {
            // Cleared before the lookup, so a failed open leaves no folder behind under an
            // outdated path.
            slot.parent.reset();
            auto parent = VT_TRY(folder->open_folder(std::filesystem::path(dir)));
            slot.parent = std::move(parent);
            slot.parent_path = dir;
        }
        at = &*slot.parent;
        by_name = std::filesystem::path(name);
    }
    uint64_t size = 0;
    auto file =
        at->open_file(by_name.empty() ? relative : by_name,
                      write ? platform::BelowOpen::Write : platform::BelowOpen::Read, &size);
    if (!file) {
        // The folder may have gone or been replaced: look it up again next time.
        slot.parent.reset();
        return std::unexpected(std::move(file).error());
    }
    // Replaced only after a successful open; on failure the slot still holds its former file.
    slot.handle = std::move(*file);
    slot.opened_size = size;
    return {};
}

// Takes an offset counted from the end of the index. With sizes 3, 0 and 5 the ends are 3, 3 and
// 8, so r = 3 skips the empty file and finds the third.
std::optional<size_t> file_at_payload(const SendList& list, uint64_t r) {
    if (list.files.empty() || r >= list.total) return std::nullopt;
    // Ends never decrease along the list, so the first end above r is the file.
    auto it = std::partition_point(list.files.begin(), list.files.end(),
                                   [&](const SendFile& f) { return f.offset + f.size <= r; });
    if (it == list.files.end() || r < it->offset) return std::nullopt;
    return static_cast<size_t>(it - list.files.begin());
}

Result<void> read_packed_at(const SendList& list, FileSlot& slot, std::span<uint8_t> out,
                            uint64_t position) {
    const uint64_t index_len = list.index.size();
    size_t done = 0;
    // Each round copies from one source. With a 100-byte index, position 90 and 30 bytes wanted,
    // the first round takes 10 from the index and the next starts at r = 0 in the files.
    while (done < out.size()) {
        const uint64_t p = position + done;
        const size_t want = out.size() - done;
        if (p < index_len) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(want, index_len - p));
            std::memcpy(out.data() + done, list.index.data() + p, n);
            done += n;
            continue;
        }
        const uint64_t r = p - index_len;
        auto found = file_at_payload(list, r);
        if (!found) return fail("past packed end");
        const SendFile& f = list.files[*found];
        // A round that copies no bytes would repeat forever.
        if (f.size == 0) return fail("empty file in payload");
        const uint64_t at = r - f.offset;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(want, f.size - at));
        // The slot knows a file only by its number in the list, so one slot must not be shared
        // between different lists.
        if (!slot.valid || slot.file != *found) {
            VT_TRY(open_file_in_slot(list.roots[f.root], f.path, false, slot));
            slot.valid = true;
            slot.file = *found;
        }
        if (!slot.handle) return fail("no file in slot");
        VT_TRY(slot.handle->read_exact_at(at, out.subspan(done, n)));
        done += n;
    }
    return {};
}

}  // namespace vantoro::engine
