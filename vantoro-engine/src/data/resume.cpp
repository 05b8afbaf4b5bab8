/*
 * Keeps the record that lets an interrupted download go on: the byte ranges of a part file that
 * are on the disk, plus one optional hash for every block those ranges touch. Saving collects the
 * ranges, flushes the part file, looks up the hashes and replaces the JSON file; reading parses it
 * and checks it against the file's size, mtime and the part file itself. The hashes are stored
 * without offsets, so writer and reader must both derive the block list through touched_blocks
 * from the same size and ranges.
 */
#include "vantoro/engine/data/resume.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "vantoro/engine/data/part_file.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/json.hpp"

namespace vantoro::engine {

namespace fs = std::filesystem;

// Doubles the minimum block until the block count, rounded up, is within RESUME_MAX_BLOCKS. The
// result depends on the size alone, which is how a reader can check the stored block size. The
// bound on the block ends the loop before doubling could wrap to zero.
uint64_t resume_block_size(uint64_t size) {
    uint64_t block = RESUME_MIN_BLOCK;
    while (block < (uint64_t{1} << 62) && size / block + (size % block != 0) > RESUME_MAX_BLOCKS)
        block *= 2;
    return block;
}

// Lists the blocks the ranges touch, in file order. With size 250 and block 100, the ranges
// 50-100, 100-130 and 200-250 give block 0 with 50 bytes held, block 100 with 30 and block 200
// with 50; that last one ends at 250, so it alone is whole.
std::vector<HeldBlock> touched_blocks(const RangeList& ranges, uint64_t size, uint64_t block) {
    // The ranges are sorted and apart (the reader checks it, the writers
    // keep them so): a block is whole when what they hold of it adds up.
    std::vector<HeldBlock> out;
    std::vector<uint64_t> held;
    if (block == 0) return out;
    for (const ByteRange& r : ranges) {
        for (uint64_t b = r.start / block * block; b < r.end && b < size;) {
            // Comparing the remainder instead of b + block avoids an overflow near the top of the
            // range; the last block is cut at the file size.
            const uint64_t e = size - b > block ? b + block : size;
            // Two ranges can fall into one block; the second then adds to the entry the first one
            // made.
            if (out.empty() || out.back().start != b) {
                out.push_back({b, e, false, std::nullopt});
                held.push_back(0);
            }
            held.back() += std::min(e, r.end) - std::max(b, r.start);
            b = e;
        }
    }
    for (size_t i = 0; i < out.size(); ++i) out[i].whole = held[i] == out[i].end - out[i].start;
    return out;
}

BlockHashes block_hashes_for(const RangeList& ranges, uint64_t size,
                             const std::map<uint64_t, treehash::Cv>& known) {
    BlockHashes out;
    out.block = resume_block_size(size);
    for (const HeldBlock& h : touched_blocks(ranges, size, out.block)) {
        // A block held in part gets no hash even if the tree knows one, but it keeps its place in
        // the list as an empty entry.
        auto it = h.whole ? known.find(h.start) : known.end();
        out.hashes.push_back(it == known.end() ? std::nullopt
                                               : std::optional<treehash::Cv>(it->second));
    }
    return out;
}

// Pairs the stored hashes with the blocks by position. A different block size or count would
// attach hashes to the wrong blocks, so either one refuses the record.
Result<std::vector<HeldBlock>> record_blocks(const ResumeState& s) {
    if (!s.blocks) return fail("it holds no hashes");
    const BlockHashes& b = *s.blocks;
    if (b.block != resume_block_size(s.size))
        return fail("its blocks of " + std::to_string(b.block) + " bytes are not this file's");
    auto blocks = touched_blocks(s.ranges, s.size, b.block);
    if (b.hashes.size() != blocks.size())
        return fail("it lists " + std::to_string(b.hashes.size()) + " hashes for " +
                    std::to_string(blocks.size()) + " blocks");
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i].hash = b.hashes[i];
    return blocks;
}

std::string resume_state_to_json(const ResumeState& s) {
    std::string out = "{\"v\":" + std::to_string(s.v) + ",\"size\":" + std::to_string(s.size) +
                      ",\"mtime\":" + (s.mtime ? std::to_string(*s.mtime) : "null") +
                      ",\"ranges\":[";
    for (size_t i = 0; i < s.ranges.size(); ++i) {
        if (i) out += ',';
        out +=
            '[' + std::to_string(s.ranges[i].start) + ',' + std::to_string(s.ranges[i].end) + ']';
    }
    out += ']';
    if (s.blocks) {
        out += ",\"block\":" + std::to_string(s.blocks->block) + ",\"hashes\":[";
        for (size_t i = 0; i < s.blocks->hashes.size(); ++i) {
            if (i) out += ',';
            const auto& h = s.blocks->hashes[i];
            out += h ? '"' + hex_encode(*h) + '"' : std::string("null");
        }
        out += ']';
    }
    return out + '}';
}

// Without a known size nothing is written and the call succeeds. The flush has to come before the
// record is replaced, or a crash could leave a record naming bytes the disk never got.
Result<void> save_resume_state(const fs::path& resume_path, std::optional<uint64_t> size,
                               std::optional<int64_t> mtime, ReceivedState& received,
                               PendingCopies& pending, const platform::File& part_file,
                               treehash::TreeHash* tree) {
    if (!size) return {};
    RangeList held = received.on_disk_list();
    {
        std::lock_guard lk(pending.mu);
        // Ranges still listed as pending copies are cut out, even where the on-disk list has them.
        for (const ByteRange& r : pending.ranges) held = remove_range(held, r.start, r.end);
    }
    // With nothing held, an older record must go too, since it would still claim ranges.
    if (held.empty()) {
        ::unlink(resume_path.c_str());
        return {};
    }
    // Everything in `held` was written before it was recorded as received;
    // once this flush returns it is on the disk.
    VT_TRY_CTX(part_file.sync_data(), "cannot flush the part file");
    std::map<uint64_t, treehash::Cv> known;
    // The map is copied under the lock, so building the text and writing the file do not hold it.
    // Without a tree the map stays empty and every hash is written as null.
    if (tree) {
        std::lock_guard lk(tree->mu);
        known = tree->tree.blocks;
    }
    // Must run before the next statement, which moves `held` away.
    BlockHashes hashes = block_hashes_for(held, *size, known);
    const std::string text =
        resume_state_to_json({1, *size, mtime, std::move(held), std::move(hashes)});
    return write_file_atomically(
        resume_path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Checks the form alone; read_resume_state compares the values with the file. A block size that
// does not read fails the whole record, while a bad hash costs just its own entry.
Result<ResumeState> parse_resume_state(std::string_view text) {
    return json::read_document(text, [](const json::Value& v) -> Result<ResumeState> {
        ResumeState s;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        json::Record rec("struct ResumeState");
        rec.required("v", s.v)
            .required("size", s.size)
            .optional("mtime", s.mtime)
            .required("ranges", ranges);
        VT_TRY(rec.read(v));
        for (auto [a, b] : ranges) s.ranges.push_back({a, b});
        // The hashes are read only beside their block size; an entry that
        // does not read is no hash, so its block is not vouched for.
        const json::Value* block = v.is_object() ? v.find("block") : nullptr;
        if (block == nullptr) return s;
        BlockHashes& b = s.blocks.emplace();
        b.block = VT_TRY(json::Decode<uint64_t>::read(*block));
        const json::Value* list = v.find("hashes");
        if (list == nullptr || !list->is_array()) {
            // No entry reads: none for each block, counted only for a block
            // size that fits the file (any other refuses the record anyway).
            if (b.block == resume_block_size(s.size))
                b.hashes.resize(touched_blocks(s.ranges, s.size, b.block).size());
            return s;
        }
        for (const json::Value& item : list->items()) {
            std::optional<treehash::Cv> cv;
            if (item.is_string()) {
                auto bytes = hex_decode(item.as_string());
                // The length check keeps the copy within the fixed size of a Cv.
                if (bytes && bytes->size() == treehash::Cv{}.size()) {
                    cv.emplace();
                    std::copy(bytes->begin(), bytes->end(), cv->begin());
                }
            }
            // Pushed even when empty, so that later hashes stay at the position of their block.
            b.hashes.push_back(cv);
        }
        return s;
    });
}

// Any mismatch gives nullopt, the same as having no record. The hashes are not compared with the
// blocks here; record_blocks does that.
std::optional<ResumeState> read_resume_state(const fs::path& part_path, const fs::path& resume_path,
                                             uint64_t size, std::optional<int64_t> mtime,
                                             bool absent_mtimes_match) {
    auto bytes = read_side_file(resume_path);
    if (!bytes) return std::nullopt;
    auto state = parse_resume_state(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!state || state->v != 1 || state->size != size) return std::nullopt;
    // Two absent mtimes match just when the caller allows it; one absent beside one present is
    // always a mismatch.
    bool both_absent = absent_mtimes_match && !state->mtime && !mtime;
    if (!both_absent && (!state->mtime || !mtime || *state->mtime != *mtime)) return std::nullopt;
    // The part file itself, not what a link at its path points to; a file
    // with a second name would be replaced on opening, so its record is void.
    struct stat st{};
    if (::lstat(part_path.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::nullopt;
    if (static_cast<uint64_t>(st.st_size) != size) return std::nullopt;
    // touched_blocks relies on this order. Ranges may touch, as 0-10 and 10-20 do, but may not
    // overlap, be empty or pass the end of the file.
    uint64_t prev_end = 0;
    for (const ByteRange& r : state->ranges) {
        if (r.start < prev_end || r.end <= r.start || r.end > size) return std::nullopt;
        prev_end = r.end;
    }
    return std::move(*state);
}

// Uses the record beside the part file, at its path plus ".resume", and hands on the ranges
// without the hashes.
std::optional<RangeList> load_resume_state(const fs::path& path, uint64_t size, int64_t mtime) {
    fs::path resume = path;
    resume += ".resume";
    auto state = read_resume_state(path, resume, size, mtime);
    if (!state) return std::nullopt;
    return std::move(state->ranges);
}

}  // namespace vantoro::engine
