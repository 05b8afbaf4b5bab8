/*
 * Finds the BLAKE3 hash of a local file and remembers it, so that an unchanged file need not be
 * hashed again. An entry pairs a path with a stamp of size and modification time, and a hit needs
 * both to match. local_file_checksum takes the stamp, asks the list, hashes on a miss and hands
 * the result over for storing. The list sits in the store's shared cache behind its mutex, is read
 * from JSON on first use, and is written back after a change when the store has a folder.
 */
#include "vantoro/desktop/store/checksums.hpp"

#include "vantoro/desktop/store/settings_folder.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/blake3_file.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/platform/file.hpp"
#include "vantoro/worker/contract/chunk_list_store.hpp"

namespace vantoro::desktop {

namespace fs = std::filesystem;

namespace {

// Empty parts and single dots are dropped, so "/a//b/./" gives "/", "a", "b". The leading "/" is a
// part of its own, which keeps "/a" apart from "a". The views point into p, so its text must
// outlive the result.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    bool absolute = !p.empty() && p.front() == '/';
    if (absolute) out.emplace_back("/");
    size_t pos = 0;
    while (pos <= p.size()) {
        size_t end = p.find('/', pos);
        if (end == std::string_view::npos) end = p.size();
        auto part = p.substr(pos, end - pos);
        if (!part.empty() && part != ".") out.push_back(part);
        pos = end + 1;
    }
    return out;
}

// Loads the cache on first use; call with its lock held.
std::vector<Known>& loaded(const Store& store, bool& flag, std::vector<Known>& known) {
    // The flag goes up even when nothing could be read, so the file is tried once per cache and a
    // missing or unreadable one counts as an empty list.
    if (!flag) {
        if (auto list = load_checksum_cache(store)) known = std::move(*list);
        flag = true;
    }
    return known;
}

std::optional<std::string> hash_with_chunk_list(const Store& store, const fs::path& path,
                                                const Stamp& stamp,
                                                const ChecksumProgress& progress) {
    auto file = open_for_reading(path);
    if (!file) return std::nullopt;
    // The length has to be read before the file is handed over to the hashing call below.
    auto st = file->stat();
    if (!st) return std::nullopt;
    auto length = static_cast<uint64_t>(st->st_size);
    // Progress is measured against the whole file, so the step's own total is ignored. Without a
    // callback the report answers true.
    engine::StepReport report = [&](engine::StepKind, uint64_t done, uint64_t) {
        return !progress || progress(done, length);
    };
    auto outcome = engine::delta::chunk_and_hash(engine::delta::hand_over_file(std::move(*file)),
                                                 engine::delta::chunk_target_for(length), true,
                                                 length, report);
    if (!outcome || !outcome->file_hash) return std::nullopt;
    // The list is filed under the caller's stamp, the same one the checksum entry gets.
    save_chunk_list(*store.folder / "lists", path, stamp.size, stamp.modifiedNs, outcome->list);
    return hex_encode(*outcome->file_hash);
}

}  // namespace

// Compares the text only and never touches the disk: "/a//b/" equals "/a/b", but "/a/../b" differs
// from "/b", and a symlink differs from its target.
bool same_file_path(const fs::path& a, const fs::path& b) {
    return components(a.native()) == components(b.native());
}

std::optional<std::string> cached_checksum(const Store& store, const fs::path& path,
                                           const Stamp& stamp) {
    if (!store.checksums) return std::nullopt;
    auto& cache = *store.checksums;
    std::lock_guard guard(cache.mutex_);
    for (const auto& k : loaded(store, cache.loaded_, cache.known_))
        if (k.stamp == stamp && same_file_path(k.path, path)) return k.blake3;
    return std::nullopt;
}

// Returns a copy, so the caller can walk it after the lock is released.
std::vector<Known> known_checksums(const Store& store) {
    if (!store.checksums) return {};
    auto& cache = *store.checksums;
    std::lock_guard guard(cache.mutex_);
    return loaded(store, cache.loaded_, cache.known_);
}

std::optional<std::string> local_file_checksum(const Store& store, const fs::path& path,
                                               const ChecksumProgress& progress) {
    // The stamp must be taken before hashing. update_checksum_cache compares it with a fresh one,
    // so a file that changed meanwhile still gets its hash returned but no entry.
    auto stamp = engine::file_stamp(path);
    if (!stamp) return std::nullopt;
    if (auto hit = cached_checksum(store, path, *stamp)) return hit;
    std::optional<std::string> hex;
    // Chunk lists are saved inside the store's folder, so without one even a large file takes the
    // plain hash.
    if (store.folder && stamp->size >= kChunkListMinBytes)
        hex = hash_with_chunk_list(store, path, *stamp, progress);
    else
        hex = receive::blake3_file_hex(path, progress);
    if (!hex) return std::nullopt;
    update_checksum_cache(store, path, stamp->size, stamp->modifiedNs, *hex);
    return hex;
}

void update_checksum_cache(const Store& store, const fs::path& path, uint64_t size,
                           uint64_t modified_ns, const std::string& blake3) {
    auto now = engine::file_stamp(path);
    if (!now || *now != Stamp{size, modified_ns} || !store.checksums) return;
    auto& cache = *store.checksums;
    std::lock_guard guard(cache.mutex_);
    auto& known = loaded(store, cache.loaded_, cache.known_);
    // Removing the old entry first keeps one entry per path and puts the renewed one at the end,
    // so the list runs from oldest to newest.
    std::erase_if(known, [&](const Known& k) { return same_file_path(k.path, path); });
    known.push_back(Known{path, Stamp{size, modified_ns}, blake3});
    // Drops from the front: one entry over the limit costs the oldest one.
    if (known.size() > kKnownChecksumsMax)
        known.erase(known.begin(), known.end() - kKnownChecksumsMax);
    if (!store.folder) return;
    // A cache: losing the last save in a crash costs one more hash, so no flush.
    auto text = write_checksums_json(known);
    if (!text) return report_save_failure(kChecksumsFile, text.error());
    if (auto r = replace_file(*store.folder, kChecksumsFile, *text, false); !r)
        report_save_failure(kChecksumsFile, r.error());
}

std::optional<std::vector<Known>> load_checksum_cache(const Store& store) {
    if (!store.folder) return std::nullopt;
    auto text = read_settings_file(*store.folder, kChecksumsFile);
    if (!text) return std::nullopt;
    auto list = read_checksums_json(*text);
    if (!list) return std::nullopt;
    return std::move(*list);
}

// One path that cannot be written fails the whole text, and the file on disk then stays as it was.
// The key names must match the decoders below.
Result<std::string> write_checksums_json(const std::vector<Known>& known) {
    json::Writer out(json::Style::Pretty);
    out.begin_array();
    for (const auto& k : known) {
        out.begin_object().key("path");
        VT_TRY(put_path(out, k.path));
        out.key("stamp")
            .begin_object()
            .field("size", k.stamp.size)
            .field("modifiedNs", k.stamp.modifiedNs)
            .end_object()
            .field("blake3", k.blake3)
            .end_object();
    }
    out.end_array();
    return out.take();
}

}  // namespace vantoro::desktop

namespace vantoro::json {
// These decoders must stand before read_checksums_json, whose use of the vector decoder needs
// them.
template <>
struct Decode<engine::Stamp> {
    static Result<engine::Stamp> read(const Value& v) {
        engine::Stamp s;
        Record r("struct Stamp");
        r.required("size", s.size).required("modifiedNs", s.modifiedNs);
        VT_TRY(r.read(v));
        return s;
    }
};
template <>
struct Decode<desktop::Known> {
    static Result<desktop::Known> read(const Value& v) {
        desktop::Known k;
        Record r("struct Known");
        r.required("path", k.path).required("stamp", k.stamp).required("blake3", k.blake3);
        VT_TRY(r.read(v));
        return k;
    }
};
}  // namespace vantoro::json

namespace vantoro::desktop {
Result<std::vector<Known>> read_checksums_json(std::string_view text) {
    return read_file_document(text, json::Decode<std::vector<Known>>::read);
}
}  // namespace vantoro::desktop
