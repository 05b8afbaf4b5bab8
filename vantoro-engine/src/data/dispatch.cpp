/*
 * Decides where an offered item is stored and opens the sink that receives it. ReceivedItemHandler
 * joins its own destination and flags with the offer and calls open_item_sink, which sends a
 * single file to receive_file and a folder tree to the opener it was given. A tree is first
 * received in a part folder, whose place depends on the kind of destination. Failures to open a
 * sink leave the handler marked as local refusals.
 */
#include "vantoro/engine/data/dispatch.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "data/file_sink.hpp"
#include "vantoro/engine/data/path_names.hpp"
#include "vantoro/engine/util/local_refusal.hpp"

namespace vantoro::engine {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> create_folders(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return fail_os(ec.value());
    return {};
}

Result<void> check_tree_offer(std::optional<uint64_t> size, uint64_t index_len) {
    if (!size) return fail("directory copy needs a known size");
    // A length of 0 wraps to the largest value and is refused with the rest: for a size of 100,
    // lengths 1 to 100 pass while 0 and 101 fail.
    if (index_len - 1 >= *size) return fail("bad tree index length " + std::to_string(index_len));
    return {};
}

Result<std::unique_ptr<ItemSink>> open_tree(const TreeSinkOpener& opener,
                                            const TreeReceiveRequest& request) {
    if (!opener) return fail("folder receive is not available");
    return opener(request);
}

}  // namespace

Error bad_tree_name_error(const fs::path& path) {
    return Error("bad tree name " + path_text(path));
}

Result<std::unique_ptr<ItemSink>> open_item_sink(const Destination& destination,
                                                 std::optional<uint64_t> size,
                                                 std::optional<int64_t> mtime, bool resume,
                                                 bool tree, uint64_t index_len, bool verify,
                                                 const TreeSinkOpener& opener) {
    if (const auto* named = std::get_if<NamedDestination>(&destination)) {
        auto name = last_normal_component(named->name);
        if (!name) return fail("bad file name '" + lossy_text(named->name) + "'");
        fs::path target;
        const std::string& folder = named->folder.native();
        // For an item named `a.bin`, an existing folder `/data` gives `/data/a.bin` and an empty
        // folder gives `./a.bin`. A missing `/data/` is refused because of its slash, while a
        // missing `/data/new` becomes the target itself, so the item takes that name.
        if (is_folder(named->folder)) {
            target = named->folder / *name;
        } else if (folder.empty()) {
            target = fs::path(".") / *name;
        } else if (folder.back() == '/') {
            return fail(path_text(named->folder) + " is not a directory");
        } else {
            target = named->folder;
        }
        if (!tree) {
            auto sink = VT_TRY(receive_file(target, size, verify, mtime, resume));
            return std::unique_ptr<ItemSink>(std::move(sink));
        }
        // Checked before any folder is created, so a refused offer leaves none behind.
        VT_TRY(check_tree_offer(size, index_len));
        auto target_name = last_normal_component(target);
        if (!target_name) return fail(bad_tree_name_error(target));
        const fs::path parent = parent_or_current(target);
        VT_TRY(create_folders(parent));
        TreeReceiveRequest req;
        req.target = target;
        // For a target `/srv/photos` this is `/srv/.photos.vantoro-part`, beside the target rather
        // than inside it.
        req.part_folder = parent / ("." + lossy_text(*target_name) + ".vantoro-part");
        req.size = *size;
        req.index_len = index_len;
        req.verify = verify;
        req.mtime = mtime;
        req.resume = resume;
        return open_tree(opener, req);
    }
    const auto& exact = std::get<ExactFolderDestination>(destination);
    if (!tree) return fail("the server sent one file where a set of files was expected");
    VT_TRY(check_tree_offer(size, index_len));
    VT_TRY(create_folders(exact.path));
    const fs::path part_folder = exact.path / ".vantoro-part";
    struct stat st{};
    // An existing part folder is kept as it is; the sibling is looked for only when there is none.
    if (::stat(part_folder.c_str(), &st) != 0) {
        // An earlier receive may have left its progress in a sibling folder.
        auto name = last_normal_component(exact.path);
        std::string s = exact.path.native();
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        // Trailing slashes are gone by now, so `set/` counts as a bare name and the search is
        // skipped. For `/srv/set`, the sibling `/srv/.set.vantoro-part` would move to
        // `/srv/set/.vantoro-part`.
        if (name && s.find('/') != std::string::npos) {
            const fs::path sibling =
                parent_or_current(exact.path) / ("." + lossy_text(*name) + ".vantoro-part");
            if (is_folder(sibling) && ::rename(sibling.c_str(), part_folder.c_str()) == 0) {
                fs::path from = sibling, to = part_folder;
                // `+=` appends to the name without a separator, giving the resume record that lies
                // next to the part folder, not a file inside it. It moves only after the folder
                // itself has moved.
                from += ".resume";
                to += ".resume";
                (void)::rename(from.c_str(), to.c_str());
            }
        }
    }
    TreeReceiveRequest req;
    req.target = exact.path;
    req.part_folder = part_folder;
    req.size = *size;
    req.index_len = index_len;
    req.verify = verify;
    req.mtime = mtime;
    req.resume = resume;
    req.held_path = exact.held_path;
    return open_tree(opener, req);
}

ReceivedItemHandler::ReceivedItemHandler(ItemReceiveFlags flags, Destination destination,
                                         TreeSinkOpener open_tree)
    : record_(Record{flags, std::move(destination)}), open_tree_(std::move(open_tree)) {}

Result<std::unique_ptr<ItemSink>> ReceivedItemHandler::open_sink(const ItemOffer& offer) {
    if (!record_) return fail("the item handler was already used");
    const Record& r = *record_;
    // Resuming needs both the offer and the session's own flag to allow it.
    auto sink =
        open_item_sink(r.destination, offer.size, offer.mtime, offer.resume && r.flags.resume,
                       offer.tree, offer.index_len, r.flags.verify, open_tree_);
    // What is offered cannot be taken here: the next try is offered the same.
    if (!sink) return fail(mark_local_refusal(std::move(sink).error()));
    return sink;
}

// The record is dropped even when opening failed, so after this call the handler refuses every
// further offer, whereas open_sink alone can be called again.
Result<std::unique_ptr<ItemSink>> ReceivedItemHandler::open_sink_once(const ItemOffer& offer) {
    auto sink = open_sink(offer);
    record_.reset();
    return sink;
}

Result<std::unique_ptr<ItemSink>> receive_item(std::unique_ptr<ItemHandler> handler,
                                               const ItemOffer& offer) {
    return handler->open_sink_once(offer);
}

}  // namespace vantoro::engine
