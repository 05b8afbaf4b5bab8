// A tree from its source through lanes into its sink: written, hashed,
// resumed after an interruption, and moved into place.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "blake3.h"
#include "support/scratch.hpp"
#include "support/transfer_harness.hpp"
#include "tree/tree_writes.hpp"
#include "vantoro/engine/tree/folder_listing.hpp"
#include "vantoro/engine/tree/packed.hpp"
#include "vantoro/engine/tree/tree_sink.hpp"
#include "vantoro/engine/tree/tree_source.hpp"
#include "vantoro/util/encoding.hpp"

namespace vantoro::engine {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;
using ts::ScratchDir;

// Makes the parent folders first, so tests can name nested files without preparing the tree.
void put_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
    fs::create_directories(p.parent_path());
    ts::write_file(p, bytes);
}

std::vector<uint8_t> text(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A folder with nested, empty and larger files, an empty folder and a
// user's own file named like a side file further down.
fs::path make_tree(const fs::path& at) {
    const fs::path top = at / "album";
    // Forty files go into four folders, ten in each, with sizes from 100 to 1543 bytes. The seed
    // is the loop index, so the contents are the same in each run.
    for (int i = 0; i < 40; ++i)
        put_bytes(top / ("f" + std::to_string(i % 4)) / ("small" + std::to_string(i)),
                  ts::random_bytes(100 + i * 37, i));
    put_bytes(top / "big.bin", ts::random_bytes(2500000, 99));
    put_bytes(top / "empty", {});
    // The sink keeps its own index under this name at the top of the part folder; one level
    // further down it is ordinary user data and has to arrive.
    put_bytes(top / "deep" / ".vantoro-index", text("the user's own"));
    fs::create_directories(top / "hollow");
    return top;
}

// Sorts the names so that two folders can be compared as plain lists, whatever order the file
// system returns them in.
std::vector<std::string> files_below(const fs::path& p) {
    std::vector<std::string> out;
    list_folder_recursive(p, "", out);
    sort_names(out);
    return out;
}

// Compares the lists of names before any contents, because the reads that follow assume each name
// exists on both sides. The empty folder is checked by itself, as no file in it could show that it
// arrived.
void expect_same_tree(const fs::path& a, const fs::path& b) {
    auto fa = files_below(a);
    ASSERT_EQ(fa, files_below(b));
    for (const auto& f : fa) EXPECT_EQ(ts::read_file(a / f), ts::read_file(b / f)) << f;
    EXPECT_TRUE(fs::is_directory(b / "hollow"));
}

// Computes the expected hash without source or sink: the index and payload are read as one stream
// from offset 0 and hashed in one go. Source files must be unchanged since the list was built, or
// the read or the hash differs.
std::string packed_b3(const SendList& l) {
    FileSlot slot;
    std::vector<uint8_t> all(l.packed_size());
    EXPECT_TRUE(read_packed_at(l, slot, all, 0));
    std::array<uint8_t, 32> d;
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, all.data(), all.size());
    blake3_hasher_finalize(&h, d.data(), d.size());
    return hex_encode(d);
}

// Builds the offer from what the source reports. The part folder is a hidden sibling of the
// destination, so dst/album gets dst/.album.vantoro-part. Tests that want it elsewhere, or want no
// verification, change the returned request before using it.
TreeReceiveRequest request_for(const TreeSource& source, const fs::path& dest, bool resume) {
    TreeReceiveRequest r;
    r.target = dest;
    r.part_folder = dest.parent_path() / ("." + dest.filename().string() + ".vantoro-part");
    r.size = *source.size();
    r.index_len = source.index_len();
    r.verify = true;
    r.mtime = source.mtime();
    r.resume = resume;
    return r;
}

// The outcome of one run; sent_hash stays empty when the source's finish fails or gives no hash.
struct SentTree {
    ts::PlayResult play;
    std::optional<std::string> sent_hash;
};

// Runs the sending half in its required order: the source is started, then told what the sink
// already holds, and only then do the lanes play. The source is finished even after a play that
// stopped early. Finishing the sink is left to the caller, so a test can drop it instead and leave
// an interrupted transfer behind.
SentTree send_into(TreeSource& source, ItemSink& sink, const ts::LanePlay& play) {
    SentTree run;
    EXPECT_TRUE(source.start(1424));
    source.skip_ranges(sink.have());
    run.play = ts::play_lanes(source, sink, play);
    auto h = source.finish();
    if (h && *h) run.sent_hash = **h;
    return run;
}

TEST(TreeTransfer, LanesIntoAMissingDestination) {
    ScratchDir dir;
    const fs::path top = make_tree(dir / "src");
    // The list is shared and const, so the source and the expected hash work from the same index
    // and offsets.
    auto list = std::make_shared<const SendList>(*build_tree_index({top}, "album", {}));
    TreeSource source(list, true);
    auto sink = receive_tree(request_for(source, dir / "dst" / "album", false));
    ASSERT_TRUE(sink) << sink.error().to_string();
    // No more may run ahead of the index than may wait for it.
    EXPECT_EQ((*sink)->send_ceiling(), source.index_len() + MAX_PENDING_TREE_BYTES);
    SentTree run = send_into(source, **sink, {});
    ASSERT_TRUE(run.play.ok()) << run.play.first_error();
    auto got = ts::finish_sink(**sink, true);
    // Once the index has been read nothing has to wait for it, so the limit on sending ahead is
    // gone and the ceiling is the largest 64-bit value.
    EXPECT_EQ((*sink)->send_ceiling(), ~uint64_t{0});
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, packed_b3(*list));
    // With the check above, three hashes agree: the one the sink made, the one the source made,
    // and the one computed straight from the files.
    EXPECT_EQ(run.sent_hash, **got);
    ASSERT_TRUE((*sink)->commit(std::nullopt));
    ASSERT_TRUE((*sink)->commit(std::nullopt));  // a second commit does nothing
    sink->reset();
    // Index paths begin with the tree's top name.
    expect_same_tree(top, dir / "dst" / "album" / "album");
    // After the commit, the part folder, the resume record and the sink's own index are gone from
    // in and around the destination.
    EXPECT_FALSE(fs::exists(dir / "dst" / ".album.vantoro-part"));
    EXPECT_FALSE(fs::exists(dir / "dst" / ".album.vantoro-part.resume"));
    EXPECT_FALSE(fs::exists(dir / "dst" / "album" / ".vantoro-index"));
}

TEST(TreeTransfer, ResumesOnlyTheSameIndex) {
    ScratchDir dir;
    const fs::path top = make_tree(dir / "src");
    auto list = std::make_shared<const SendList>(*build_tree_index({top}, "album", {}));
    const fs::path dest = dir / "dst" / "album";
    {
        // The inner scope ends the sink's life before the record is looked for, since dropping the
        // sink is what stands for the interruption here.
        TreeSource source(list, true);
        auto sink = receive_tree(request_for(source, dest, true));
        ASSERT_TRUE(sink);
        ts::LanePlay play;
        // Stopping early leaves part of the stream unsent, so the second run has something to
        // resume.
        play.stop_after_chunks = 2;
        play.lose = 0;
        SentTree run = send_into(source, **sink, play);
        ASSERT_TRUE(run.play.ok()) << run.play.first_error();
        // The session gives up: the drop keeps what is on disk.
    }
    // The record lies beside the part folder, under the same name with ".resume" added.
    ASSERT_TRUE(fs::exists(dir / "dst" / ".album.vantoro-part.resume"));
    {
        TreeSource source(list, true);
        auto sink = receive_tree(request_for(source, dest, true));
        ASSERT_TRUE(sink);
        const RangeList have = (*sink)->have();
        ASSERT_FALSE(have.empty());
        // The kept ranges begin at byte 0, where the index lies.
        EXPECT_EQ(have.front().start, 0u);
        EXPECT_GT((*sink)->written_bytes(), 0u);
        SentTree run = send_into(source, **sink, {});
        ASSERT_TRUE(run.play.ok()) << run.play.first_error();
        // No range written in this run may lie inside what the sink held at the start; such a
        // range would mean that skip_ranges had no effect.
        for (const ByteRange& r : run.play.written)
            EXPECT_FALSE(ts::inside(have, r.start, r.end)) << "resent " << r.start;
        auto got = ts::finish_sink(**sink, true);
        ASSERT_TRUE(got) << got.error().to_string();
        // The hash still covers the whole stream, including the bytes that were written in the
        // first run and not sent again.
        EXPECT_EQ(**got, packed_b3(*list));
        ASSERT_TRUE((*sink)->commit(std::nullopt));
    }
    expect_same_tree(top, dest / "album");

    // A changed tree (another index) starts over.
    fs::remove_all(dest);
    {
        TreeSource source(list, true);
        auto sink = receive_tree(request_for(source, dest, true));
        ts::LanePlay play;
        play.stop_after_chunks = 1;
        // The result does not matter here; the run only has to leave a part folder and a record
        // made for the old index.
        send_into(source, **sink, play);
    }
    // One more file gives the tree another index, while destination and part folder stay the same.
    // The record found there therefore belongs to a different offer, and the sink has to start
    // with nothing.
    ts::write_file(top / "added", text("new"));
    auto changed = std::make_shared<const SendList>(*build_tree_index({top}, "album", {}));
    TreeSource source(changed, true);
    auto sink = receive_tree(request_for(source, dest, true));
    ASSERT_TRUE(sink);
    EXPECT_TRUE((*sink)->have().empty());
}

// A kept part folder is taken up again only when everything beside it still
// describes this very offer; otherwise it starts over from nothing, and a
// link in the part folder's place is removed, never followed.
TEST(TreeTransfer, AResumeIsRefusedUnlessItsRecordIndexAndFolderAllMatch) {
    ScratchDir dir;
    const fs::path top = make_tree(dir / "src");
    auto list = std::make_shared<const SendList>(*build_tree_index({top}, "album", {}));
    // Changes the first occurrence of a text in a file. The ASSERT catches a pattern that is not
    // there, which would otherwise leave the file unspoiled and the case testing nothing.
    auto replace_text = [](const fs::path& p, const std::string& from, const std::string& to) {
        auto bytes = ts::read_file(p);
        std::string t(bytes.begin(), bytes.end());
        const size_t at = t.find(from);
        ASSERT_NE(at, std::string::npos) << t;
        t.replace(at, from.size(), to);
        ts::write_file(p, text(t));
    };
    // One way of spoiling a kept transfer. The spoil function runs between the two receives, when
    // the first sink is gone and its files are on disk; offer_has_time says whether the second
    // offer carries a time.
    struct Case {
        const char* name;
        bool offer_has_time;
        std::function<void(const fs::path& part, const fs::path& record)> spoil;
    };
    const Case cases[] = {
        {"matching", true, [](const fs::path&, const fs::path&) {}},
        {"record time null", true,
         [&](const fs::path&, const fs::path& rec) {
             // Moves the old value under another key so that the record still parses: "mtime":5
             // becomes "mtime":null,"was":5. What is tested is thus a missing time, not broken
             // JSON.
             replace_text(rec, "\"mtime\":", "\"mtime\":null,\"was\":");
         }},
        {"record time null, offer without one", false,
         [&](const fs::path&, const fs::path& rec) {
             // Here the second offer has no time either. Two absent times do not count as a match,
             // so this case also starts over.
             replace_text(rec, "\"mtime\":", "\"mtime\":null,\"was\":");
         }},
        {"index one byte short", true,
         [](const fs::path& part, const fs::path&) {
             // Cuts off the last byte, so the index on disk no longer has the offered length.
             fs::resize_file(part / ".vantoro-index", fs::file_size(part / ".vantoro-index") - 1);
         }},
        {"index one byte long", true,
         [](const fs::path& part, const fs::path&) {
             // Adds a byte after a complete index: the offered bytes are all present, yet the file
             // is still not accepted.
             auto bytes = ts::read_file(part / ".vantoro-index");
             bytes.push_back('\n');
             ts::write_file(part / ".vantoro-index", bytes);
         }},
        {"part folder a link", true,
         [&](const fs::path& part, const fs::path&) {
             // The link leads to the real part folder with its contents intact, so following it
             // would find a matching index. Only noticing the link itself can make this case start
             // over.
             fs::rename(part, dir / "elsewhere");
             fs::create_directory_symlink(dir / "elsewhere", part);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dest = dir / "dst" / "album";
        // Each case begins without anything left by the one before, including the folder the link
        // case moved away.
        fs::remove_all(dir / "dst");
        fs::remove_all(dir / "elsewhere");
        TreeSource first(list, true);
        TreeReceiveRequest r = request_for(first, dest, true);
        {
            // The sink has to be gone before the files are spoiled, or it could still write to
            // them.
            auto sink = receive_tree(r);
            ASSERT_TRUE(sink);
            ts::LanePlay play;
            play.stop_after_chunks = 2;
            play.lose = 0;
            ASSERT_TRUE(send_into(first, **sink, play).play.ok());
        }
        const fs::path record = r.part_folder.string() + ".resume";
        ASSERT_TRUE(fs::exists(record));
        c.spoil(r.part_folder, record);
        // Only the second offer loses its time; the first was made with one, so the record held a
        // time before it was spoiled.
        if (!c.offer_has_time) r.mtime.reset();
        auto sink = receive_tree(r);
        ASSERT_TRUE(sink) << sink.error().to_string();
        // Only the untouched case may be taken up; the others have to look like a first receive.
        const bool taken = std::string(c.name) == "matching";
        EXPECT_EQ((*sink)->have().empty(), !taken);
        EXPECT_EQ((*sink)->written_bytes() == 0, !taken);
        EXPECT_FALSE(fs::is_symlink(r.part_folder));
        EXPECT_TRUE(fs::is_directory(r.part_folder));
        // A fresh start has no index file yet, since none of the index has been sent to this sink.
        EXPECT_EQ(fs::exists(r.part_folder / ".vantoro-index"), taken);
        if (fs::exists(dir / "elsewhere")) {
            // Removing the link must not reach through it: the folder it pointed to still has its
            // index.
            EXPECT_TRUE(fs::exists(dir / "elsewhere" / ".vantoro-index"));
        }
        (*sink)->stop_checkpoints();
    }
}

TEST(TreeTransfer, CommitIntoAnExistingFolderHoldsClashes) {
    ScratchDir dir;
    const fs::path top = make_tree(dir / "src");
    auto list = std::make_shared<const SendList>(*build_tree_index({top}, "album", {}));
    const fs::path d = dir / "D";
    // The destination already has album/big.bin with other contents, which makes the clash;
    // mine.txt is not in the tree at all and must survive.
    put_bytes(d / "album" / "big.bin", text("older"));
    put_bytes(d / "mine.txt", text("kept"));
    TreeSource source(list, false);
    TreeReceiveRequest r = request_for(source, d, false);
    // This time the part folder lies inside the destination, while clashing files go to a held
    // folder outside it.
    r.part_folder = d / ".vantoro-part";
    r.held_path = dir / "held";
    r.verify = false;
    auto sink = receive_tree(r);
    ASSERT_TRUE(sink);
    SentTree run = send_into(source, **sink, {});
    ASSERT_TRUE(run.play.ok());
    auto got = ts::finish_sink(**sink, false);
    ASSERT_TRUE(got);
    // Without verification the sink finishes successfully but has no hash to give.
    EXPECT_FALSE(*got);
    ASSERT_TRUE((*sink)->commit(std::nullopt));
    EXPECT_EQ(ts::read_file(d / "mine.txt"), text("kept"));
    EXPECT_EQ(ts::read_file(d / "album" / "big.bin"), text("older"));
    // The user's older file keeps its place, and the incoming one goes to the held folder under
    // the same relative path, so neither is lost.
    EXPECT_EQ(ts::read_file(dir / "held" / "album" / "big.bin"), ts::read_file(top / "big.bin"));
    EXPECT_EQ(ts::read_file(d / "album" / "deep" / ".vantoro-index"), text("the user's own"));
    EXPECT_FALSE(fs::exists(d / ".vantoro-part"));
}

// A tree whose top holds the names the sink keeps its own files under
// arrives whole and checked; those entries stay out of the destination, the
// rest lands, and a checkpoint taken on the way is taken up again.
TEST(TreeTransfer, SideNamesAtTheTopStayOutOfTheDestination) {
    ScratchDir dir;
    const fs::path src = dir / "src";
    // These names coincide with the ones the sink uses itself. The files are large enough to take
    // up most of the stream, since a.txt has only 4 bytes.
    put_bytes(src / ".vantoro-index", ts::random_bytes(300000, 5));
    put_bytes(src / ".vantoro-part" / "inner.bin", ts::random_bytes(200000, 6));
    fs::create_directories(src / ".vantoro-held" / "deeper");
    put_bytes(src / "a.txt", text("kept"));
    const std::vector<fs::path> items{src / ".vantoro-index", src / ".vantoro-part",
                                      src / ".vantoro-held", src / "a.txt"};
    // Four items are given, so the tree has no common top folder and the side names stand at the
    // very top of the index.
    auto list = std::make_shared<const SendList>(*build_tree_index(items, "files", {}));
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "into an existing folder" : "into a missing folder");
        const fs::path d = dir / (existing ? "D" : "M");
        if (existing) put_bytes(d / "mine.txt", text("mine"));
        TreeSource first(list, true);
        TreeReceiveRequest r = request_for(first, d, true);
        // In an existing folder the part folder has exactly the name of one of the incoming
        // entries.
        if (existing) r.part_folder = d / ".vantoro-part";
        {
            auto sink = receive_tree(r);
            ASSERT_TRUE(sink) << sink.error().to_string();
            ts::LanePlay play;
            play.stop_after_chunks = 2;
            play.lose = 0;
            ASSERT_TRUE(send_into(first, **sink, play).play.ok());
        }
        TreeSource source(list, true);
        auto sink = receive_tree(r);
        ASSERT_TRUE(sink) << sink.error().to_string();
        // The checkpoint is accepted, so the incoming .vantoro-index did not overwrite or stand in
        // for the sink's own index.
        EXPECT_FALSE((*sink)->have().empty());
        SentTree run = send_into(source, **sink, {});
        ASSERT_TRUE(run.play.ok()) << run.play.first_error();
        auto got = ts::finish_sink(**sink, true);
        ASSERT_TRUE(got) << got.error().to_string();
        // The entries that stay out of the destination still count in the hash, so both sides
        // agree on the complete stream.
        EXPECT_EQ(**got, packed_b3(*list));
        ASSERT_TRUE((*sink)->commit(std::nullopt));
        sink->reset();
        EXPECT_EQ(ts::read_file(d / "a.txt"), text("kept"));
        // Listed in sorted order, because files_below sorts its result.
        std::vector<std::string> expected{"a.txt"};
        if (existing) expected.push_back("mine.txt");
        EXPECT_EQ(files_below(d), expected);
        EXPECT_FALSE(fs::exists(d / ".vantoro-held"));
        EXPECT_FALSE(fs::exists(r.part_folder));
        EXPECT_FALSE(fs::exists(r.part_folder.string() + ".resume"));
    }
}

// Hostile offers: refused with a clear error, nothing of the index made and
// nothing written outside the part folder.
TEST(TreeTransfer, HostileIndexFailsTheReceive) {
    ScratchDir dir;
    // The first entry is a valid folder, so the second path starts out harmlessly before it
    // climbs: from dst/.t.vantoro-part, ok/../../escape comes out at dst/escape.
    const std::string index =
        "{\"v\":1,\"name\":\"t\",\"entries\":[{\"p\":\"ok\",\"d\":true},"
        "{\"p\":\"ok/../../escape\",\"s\":3}]}\n";
    TreeReceiveRequest r;
    r.target = dir / "dst" / "t";
    r.part_folder = dir / "dst" / ".t.vantoro-part";
    r.size = index.size() + 3;
    r.index_len = index.size();
    r.verify = true;
    r.mtime = 1;
    auto sink = receive_tree(r);
    ASSERT_TRUE(sink);
    // Payload first, then the index.
    ASSERT_TRUE((*sink)->write_at(index.size(), text("abc")));
    // Both writes report success even though the index is bad; the failure comes out in finish, so
    // a caller cannot rely on write_at alone.
    ASSERT_TRUE((*sink)->write_at(0, text(index)));
    auto got = ts::finish_sink(**sink, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              r.part_folder.string() +
                  ": write failed at packed byte 0: bad path in tree index: "
                  "ok/../../escape");
    (*sink)->stop_checkpoints();
    sink->reset();
    EXPECT_FALSE(fs::exists(dir / "escape"));
    EXPECT_FALSE(fs::exists(dir / "dst" / "escape"));
    // The failed receive leaves no part folder behind once the sink is dropped.
    EXPECT_FALSE(fs::exists(r.part_folder));

    // 1 << 40 is 1099511627776 bytes, far above the limit. The offer is refused by receive_tree
    // itself, before any byte is written.
    r.index_len = 1ull << 40;
    r.size = r.index_len + 1;
    auto huge = receive_tree(r);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().to_string(),
              "tree index of 1099511627776 bytes is larger than the limit of 268435456 bytes");
}

// Payload that comes before its index waits in memory only up to a bound;
// past it the item fails instead of growing without end.
TEST(TreeTransfer, PayloadAheadOfTheIndexIsBounded) {
    ScratchDir dir;
    constexpr uint64_t kIndexLen = 1000;  // never sent
    constexpr size_t kBlock = 4 << 20;
    TreeReceiveRequest r;
    r.target = dir / "t";
    r.part_folder = dir / ".t.vantoro-part";
    // A block is 4194304 bytes, so 32 of them make exactly the 134217728 that may wait. The size
    // leaves room for one more block, which goes past the bound.
    r.size = kIndexLen + MAX_PENDING_TREE_BYTES + kBlock;
    r.index_len = kIndexLen;
    r.verify = true;
    auto sink = receive_tree(r);
    ASSERT_TRUE(sink);
    const std::vector<uint8_t> block(kBlock, 7);
    // A default Result<void> counts as success, so the loop starts, and it stops at the first
    // write that fails.
    Result<void> wrote;
    for (uint64_t at = kIndexLen; at < r.size && wrote; at += kBlock)
        wrote = (*sink)->write_at(at, block);
    // The failure may come from a write or only from finish; either way the same message is
    // expected.
    auto got = wrote ? ts::finish_sink(**sink, true) : FinishResult(std::unexpected(wrote.error()));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().to_string().find(
                  "more than 134217728 bytes of files arrived before the tree index was complete"),
              std::string::npos)
        << got.error().to_string();
    sink->reset();
    EXPECT_FALSE(fs::exists(r.target));
    EXPECT_FALSE(fs::exists(r.part_folder));
}

// Every payload block of many small files arrives before the index, from
// four lanes at once: the sink's writers share what waited once the index is
// read, and no block is lost or written twice on the way.
TEST(TreeTransfer, PayloadThatWaitedForTheIndexIsAllWritten) {
    ScratchDir dir;
    const fs::path top = dir / "src" / "many";
    for (int i = 0; i < 1500; ++i)
        put_bytes(top / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i)),
                  ts::random_bytes(1000 + i % 700, 1000 + i));
    auto list = std::make_shared<const SendList>(*build_tree_index({top}, "many", {}));
    TreeSource source(list, true);
    auto sink = receive_tree(request_for(source, dir / "dst" / "many", false));
    ASSERT_TRUE(sink) << sink.error().to_string();
    // Holds the complete stream in memory, so blocks can be handed over in any order by their
    // packed offset.
    std::vector<uint8_t> packed(list->packed_size());
    FileSlot slot;
    ASSERT_TRUE(read_packed_at(*list, slot, packed, 0));
    const uint64_t index_len = list->index.size();
    // The files are 1000 to 1699 bytes long, so blocks do not line up with them: one block can end
    // a file and begin the next.
    constexpr uint64_t kBlock = 1424;
    {
        // Each lane takes a quarter of the payload, block by block.
        std::vector<std::unique_ptr<BlockWriter>> lanes;
        for (int i = 0; i < 4; ++i) lanes.push_back((*sink)->lane_writer());
        const uint64_t payload = packed.size() - index_len;
        // Rounded up to whole blocks so that at / quarter stays below 4. The payload is 1994250
        // bytes and a quarter 499824, so the last block, at 1993600, still falls to lane 3.
        const uint64_t quarter = (payload / 4 + kBlock - 1) / kBlock * kBlock;
        for (uint64_t at = 0; at < payload; at += kBlock) {
            const uint64_t n = std::min(kBlock, payload - at);
            ASSERT_TRUE(lanes[at / quarter]->queue_block_write(
                index_len + at, std::span(packed).subspan(index_len + at, n)));
        }
        // Queued blocks must be flushed before the lanes go away and before the index is written,
        // so that the payload is already waiting when the index arrives.
        for (auto& lane : lanes) ASSERT_TRUE(lane->flush_block_writes());
    }
    // The index comes last and in one write, which is what lets the waiting payload be placed in
    // its files.
    ASSERT_TRUE((*sink)->write_at(0, std::span(packed).first(index_len)));
    auto got = ts::finish_sink(**sink, true);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, packed_b3(*list));
    ASSERT_TRUE((*sink)->commit(std::nullopt));
    sink->reset();
    auto sent = files_below(top);
    // The name appears twice in the path: once as the destination, once as the top name in the
    // index.
    ASSERT_EQ(sent, files_below(dir / "dst" / "many" / "many"));
    for (const auto& f : sent)
        ASSERT_EQ(ts::read_file(top / f), ts::read_file(dir / "dst" / "many" / "many" / f)) << f;
}

// A resume record may claim payload only once it is in its file: bytes that
// wait in memory for the index are not on disk, so a record saved then must
// leave them out.
TEST(TreeTransfer, PayloadWaitingForTheIndexIsNotClaimedWritten) {
    ScratchDir dir;
    const std::string index = "{\"v\":1,\"name\":\"t\",\"entries\":[{\"p\":\"f\",\"s\":3}]}\n";
    const uint64_t len = index.size();
    fs::create_directories(dir / "p");
    // Works on the cells directly, without a sink, so the ranges can be looked at between two
    // writes. That is also why the test makes the part folder itself.
    TreeCells cells(len + 3, len, dir / "p", dir / "p" / ".vantoro-index");
    FileSlot slot;
    ASSERT_TRUE(write_packed(cells, text("abc"), len, slot));
    // The write succeeded, yet no range is reported: without the index there is no file known for
    // these bytes.
    EXPECT_TRUE(cells.written_ranges().empty());
    ASSERT_TRUE(write_packed(cells, text(index), 0, slot));
    // Writing the index also places the waiting 3 bytes, so index and payload are reported
    // together as one joined range.
    EXPECT_EQ(cells.written_ranges(), (RangeList{{0, len + 3}}));
    // An empty slot replaces the used one, letting go of what it held before the file is read
    // back.
    slot = FileSlot();
    EXPECT_EQ(ts::read_file(dir / "p" / "f"), text("abc"));
}

}  // namespace
}  // namespace vantoro::engine
