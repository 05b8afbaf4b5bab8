/*
 * Writes and reads the JSON index that precedes the file contents in a packed stream. On reading,
 * parse_tree_index decodes the bytes and check_tree_index tests the version, paths and sizes as a
 * whole; only then does read_tree_index create folders and empty files below the destination. Its
 * result is a SendList with the destination as the sole root and offsets counted in index order,
 * which is how the payload is laid out.
 */
#include "vantoro/engine/tree/tree_index.hpp"

#include <unordered_set>

#include "vantoro/engine/data/path_names.hpp"
#include "vantoro/engine/platform/below.hpp"
#include "vantoro/engine/platform/folder_walk.hpp"
#include "vantoro/engine/tree/index_path.hpp"
#include "vantoro/util/json.hpp"

namespace vantoro::json {

// Only the path is required; other absent keys keep the values a new IndexEntry starts with.
template <>
struct Decode<engine::IndexEntry> {
    static Result<engine::IndexEntry> read(const Value& v) {
        engine::IndexEntry e;
        Record r("struct IndexEnt");
        r.required("p", e.p).defaulted("s", e.s).defaulted("m", e.m).defaulted("t", e.t).defaulted(
            "d", e.d);
        VT_TRY(r.read(v));
        return e;
    }
};

}  // namespace vantoro::json

namespace vantoro::engine {

namespace fs = std::filesystem;

namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The first name of an index path.
std::string_view top_name(std::string_view p) {
    // Without a slash, find gives npos and substr returns the whole path.
    return p.substr(0, p.find('/'));
}

// Everything about an index that can be refused, before the disk is touched.
Result<std::vector<fs::path>> check_tree_index(const TreeIndex& index, uint64_t index_len,
                                               uint64_t packed_size) {
    if (index.v != 1) return fail("unsupported tree index version " + std::to_string(index.v));
    std::vector<fs::path> paths;
    paths.reserve(index.entries.size());
    // Both sets hold views into the entries' strings, so the index must not change while they are
    // in use.
    std::unordered_set<std::string_view> seen;
    std::unordered_set<std::string_view> files;
    if (index_len > packed_size)
        return fail("the tree index is longer than the " + std::to_string(packed_size) +
                    " bytes offered");
    // The index itself is part of the packed size, so the sum starts with it.
    uint64_t total = index_len;
    for (const IndexEntry& e : index.entries) {
        fs::path rel = VT_TRY(check_index_path(e.p));
        // The sink's own files sit at the top under these names: what the
        // tree holds there is received aside, where no index path reaches,
        // and never moved into the destination.
        if (is_tree_side_name(top_name(e.p))) rel = std::string(TREE_ASIDE_PREFIX) + rel.native();
        // One path per entry, in the same order; read_tree_index pairs the two by position.
        paths.push_back(std::move(rel));
        if (!seen.insert(e.p).second) return fail("duplicate path " + e.p + " in tree index");
        if (!e.d) {
            files.insert(e.p);
            // `total` never exceeds `packed_size`, so the subtraction cannot wrap, while adding a
            // huge size could. With 100 bytes offered and 90 counted, a size of 20 is refused
            // because only 10 are left.
            if (e.s > packed_size - total)
                return fail("the tree index's sizes add up to more than the " +
                            std::to_string(packed_size) + " bytes offered");
            total += e.s;
        }
    }
    if (total != packed_size)
        return fail("the tree index's sizes add up to " + std::to_string(total) +
                    " bytes, not the " + std::to_string(packed_size) + " bytes offered");
    // A file cannot also be a folder that another entry lies in.
    for (const IndexEntry& e : index.entries) {
        // Tests each parent of a path: "a/b/c" looks up "a" and "a/b". This needs a second pass
        // because a file entry may come after the entries that lie below its name.
        for (size_t slash = e.p.find('/'); slash != std::string::npos;
             slash = e.p.find('/', slash + 1)) {
            if (files.contains(std::string_view(e.p).substr(0, slash)))
                return fail("tree index has " + e.p.substr(0, slash) +
                            " as a file and as a folder");
        }
    }
    return paths;
}

}  // namespace

bool is_tree_side_name(std::string_view name) {
    return name == TREE_PART_NAME || name == TREE_HELD_NAME || name == TREE_INDEX_NAME;
}

// Also covers names with the aside prefix, which check_tree_index gives to entries whose top name
// is a side name.
bool is_kept_out_name(std::string_view name) {
    return is_tree_side_name(name) || name.starts_with(TREE_ASIDE_PREFIX);
}

std::vector<uint8_t> write_tree_index(std::string_view name,
                                      const std::vector<IndexEntry>& entries) {
    json::Writer w;
    w.begin_object().key("v").put(1u).key("name").put(name).key("entries").begin_array();
    for (const IndexEntry& e : entries) {
        w.begin_object()
            .key("p")
            .put(e.p)
            .key("s")
            .put(e.s)
            .key("m")
            .put(e.m)
            .key("t")
            .put(e.t)
            .key("d")
            .put(e.d)
            .end_object();
    }
    w.end_array().end_object();
    std::string text = w.take();
    // The newline belongs to the index and counts in its length, so it shifts where the file
    // contents begin.
    text += '\n';
    return std::vector<uint8_t>(text.begin(), text.end());
}

Result<TreeIndex> parse_tree_index(std::span<const uint8_t> bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return json::read_document(text, [](const json::Value& v) -> Result<TreeIndex> {
        TreeIndex index;
        json::Record r("struct TreeIndex");
        r.required("v", index.v).required("name", index.name).required("entries", index.entries);
        VT_TRY(r.read(v));
        return index;
    });
}

Result<SendList> read_tree_index(std::vector<uint8_t> bytes, const fs::path& destination,
                                 uint64_t packed_size) {
    // Marks an error as the index's own fault. Failures on the disk further down are returned
    // without the mark, so a caller can tell the two apart.
    auto refused = [](const Error& e) {
        const std::string why = e.to_string();
        return fail(Error(why).with_mark(RefusedTreeIndex{why}));
    };
    auto index = parse_tree_index(bytes);
    if (!index) return refused(index.error());
    auto checked = check_tree_index(*index, bytes.size(), packed_size);
    if (!checked) return refused(checked.error());
    const std::vector<fs::path>& paths = *checked;

    std::error_code ec;
    // The error code is not looked at; the entry_info call that follows decides whether a folder
    // is there.
    fs::create_directories(destination, ec);
    auto info = platform::entry_info(destination);
    if (!info) return std::unexpected(std::move(info).error());
    if (info->kind != platform::EntryKind::Folder) return fail("not a directory");

    SendList list;
    list.name = index->name;
    list.roots.push_back(destination);
    auto below = VT_TRY(platform::BelowFolder::open(destination));
    // Files come in runs that share a folder: each folder is made once.
    std::unordered_set<std::string> made;
    // A path is remembered only once its folders exist, so a failed attempt is not taken for done.
    auto make_folder = [&](const fs::path& rel) -> Result<void> {
        if (made.contains(rel.native())) return {};
        VT_TRY(below.create_folders(rel));
        made.insert(rel.native());
        return {};
    };
    for (size_t i = 0; i < index->entries.size(); ++i) {
        const IndexEntry& e = index->entries[i];
        const fs::path& rel = paths[i];
        if (e.d) {
            VT_TRY(make_folder(rel));
            list.folders.push_back({rel, 0, e.m, e.t});
            continue;
        }
        // An index may list a file without an entry for its folder, so the parent is made here as
        // well.
        if (rel.has_parent_path()) VT_TRY(make_folder(rel.parent_path()));
        if (e.s == 0) {
            // Made at once: nothing in the payload will ever open it. A
            // failure here shows in the tree left behind, not as an error.
            (void)below.open_file(rel, platform::BelowOpen::CreateTruncate);
        }
        // Root 0 is the destination. The offset is the sum of the sizes before this entry, and an
        // empty file shares its offset with the next one.
        list.files.push_back({rel, 0, e.s, e.t, list.total, e.m});
        list.total += e.s;
    }
    // Moved last, because the parsing and the length check above still read the bytes.
    list.index = std::move(bytes);
    return list;
}

}  // namespace vantoro::engine
