/*
 * Drives the handler that turns an incoming item offer plus a local destination into a sink, and
 * checks which path it picks or which error it gives. File offers open real sinks in a scratch
 * folder, and the test compares the sink's description with the expected path. Folder offers go to
 * a spy opener that keeps the request and then fails, so "error: spy" means that every earlier
 * check passed.
 */
#include <gtest/gtest.h>

#include "data/file_sink.hpp"
#include "support/scratch.hpp"
#include "vantoro/engine/data/dispatch.hpp"
#include "vantoro/engine/session/options.hpp"

using namespace vantoro::engine;
namespace ts = vantoro::engine::test_support;
namespace fs = std::filesystem;

namespace {

// Notes what the folder sink would be opened with.
struct TreeSpy {
    std::optional<TreeReceiveRequest> last;
    // The returned function holds a pointer to this spy, so the spy must outlive each handler
    // given the opener.
    TreeSinkOpener opener() {
        return [this](const TreeReceiveRequest& r) -> vantoro::Result<std::unique_ptr<ItemSink>> {
            last = r;
            return vantoro::fail("spy");
        };
    }
};

// The size of 10 and mtime of 5 must agree with the resume record written in
// ResumeNeedsTheOfferAndTheSession. The name appears in no expected path, which shows that the
// destination decides the file name.
ItemOffer file_offer(uint64_t size = 10) {
    ItemOffer o;
    o.name = "ignored.bin";
    o.size = size;
    o.mtime = 5;
    return o;
}

ItemOffer tree_offer(std::optional<uint64_t> size, uint64_t index_len) {
    ItemOffer o;
    o.name = "ignored";
    o.size = size;
    o.mtime = 5;
    o.tree = true;
    o.index_len = index_len;
    return o;
}

// Folds success and failure into one string, so that a single comparison covers both. It takes
// over the sink, which is destroyed on return, before the next offer is opened.
std::string describe(vantoro::Result<std::unique_ptr<ItemSink>> r) {
    if (!r) return "error: " + r.error().to_string();
    (*r)->stop_checkpoints();
    return (*r)->describe();
}

}  // namespace

TEST(Dispatch, NamedFilePlacement) {
    ts::ScratchDir dir;
    XferOptions opts;
    ReceivedItemHandler h(opts, NamedDestination{dir.path(), "report.pdf"});
    EXPECT_EQ(describe(h.open_sink(file_offer())), (dir / "report.pdf").string());
    // The handler stays usable for the next item.
    EXPECT_EQ(describe(h.open_sink(file_offer())), (dir / "report.pdf").string());
    // No folder exists at this path, so the path itself becomes the file and the suggested name is
    // not used.
    ReceivedItemHandler exact(opts, NamedDestination{dir / "exact.bin", "anything"});
    EXPECT_EQ(describe(exact.open_sink(file_offer())), (dir / "exact.bin").string());
    // Just the last component of the suggested name counts, so the "../.." steps cannot lead out
    // of the folder.
    ReceivedItemHandler evil(opts, NamedDestination{dir.path(), "sub/../../evil.txt"});
    EXPECT_EQ(describe(evil.open_sink(file_offer())), (dir / "evil.txt").string());
    for (const char* bad : {"..", ".", "/", ""}) {
        ReceivedItemHandler b(opts, NamedDestination{dir.path(), bad});
        EXPECT_EQ(describe(b.open_sink(file_offer())),
                  std::string("error: bad file name '") + bad + "'");
    }
    // The trailing slash says that a folder is meant, so a missing one is an error instead of a
    // file called "missing", and it is not created either.
    const std::string missing = (dir / "missing").string() + "/";
    ReceivedItemHandler m(opts, NamedDestination{missing, "x"});
    EXPECT_EQ(describe(m.open_sink(file_offer())), "error: " + missing + " is not a directory");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Dispatch, EmptyFolderMeansTheCurrentFolder) {
    ts::ScratchDir dir;
    const auto before = fs::current_path();
    // The current folder belongs to the whole process, so it has to be put back before the test
    // ends. The check in between is an EXPECT, which carries on to that line after a mismatch,
    // where an ASSERT would return early.
    fs::current_path(dir.path());
    ReceivedItemHandler h(XferOptions{}, NamedDestination{"", "report.pdf"});
    EXPECT_EQ(describe(h.open_sink(file_offer())), "./report.pdf");
    fs::current_path(before);
}

TEST(Dispatch, ResumeNeedsTheOfferAndTheSession) {
    ts::ScratchDir dir;
    const auto part = dir / ".f.bin.vantoro-part";
    const std::string rec = R"({"v":1,"size":10,"mtime":5,"ranges":[[0,10]]})";
    // The offer asks to resume in both rounds, so the session option alone decides whether the
    // recorded range [0,10) is taken up. The part file and its record are written afresh each
    // round, because the round before may have changed them.
    for (bool session : {false, true}) {
        ts::write_file(part, std::vector<uint8_t>(10, 1));
        ts::write_file(fs::path(part.string() + ".resume"), {rec.begin(), rec.end()});
        XferOptions opts;
        opts.resume = session;
        ReceivedItemHandler h(opts, NamedDestination{dir.path(), "f.bin"});
        auto offer = file_offer();
        offer.resume = true;
        auto sink = h.open_sink_once(offer).value();
        const RangeList want = session ? RangeList{{0, 10}} : RangeList{};
        EXPECT_EQ(sink->have(), want) << session;
        // open_sink_once uses the handler up, unlike open_sink, which NamedFilePlacement calls
        // twice on one handler.
        EXPECT_EQ(h.open_sink(offer).error().to_string(), "the item handler was already used");
    }
}

// An offer that breaks several rules shows the order: the first has neither a size nor an index
// length, and the size is what gets reported. An index length must lie between 1 and the total
// size, so 1001 of 1000 fails while 1000 of 1000 reaches the opener.
TEST(Dispatch, FolderChecksInOrder) {
    ts::ScratchDir dir;
    TreeSpy spy;
    XferOptions opts;
    opts.verify = true;
    ReceivedItemHandler named(opts, NamedDestination{dir.path(), "photos"}, spy.opener());
    EXPECT_EQ(describe(named.open_sink(tree_offer(std::nullopt, 0))),
              "error: directory copy needs a known size");
    EXPECT_EQ(describe(named.open_sink(tree_offer(1000, 0))), "error: bad tree index length 0");
    EXPECT_EQ(describe(named.open_sink(tree_offer(1000, 1001))),
              "error: bad tree index length 1001");
    EXPECT_EQ(describe(named.open_sink(tree_offer(1000, 1000))), "error: spy");
    ASSERT_TRUE(spy.last);
    EXPECT_EQ(spy.last->target, dir / "photos");
    EXPECT_EQ(spy.last->part_folder, dir / ".photos.vantoro-part");
    EXPECT_EQ(spy.last->size, 1000u);
    EXPECT_TRUE(spy.last->verify);
    EXPECT_FALSE(spy.last->held_path);

    ReceivedItemHandler exact(opts, ExactFolderDestination{dir / "in" / "photos", dir / "held"},
                              spy.opener());
    EXPECT_EQ(describe(exact.open_sink(file_offer())),
              "error: the server sent one file where a set of files was expected");
    // A refused offer must leave no trace on disk, so the parent folder may not be created before
    // the checks have passed.
    EXPECT_FALSE(fs::exists(dir / "in"));
    EXPECT_EQ(describe(exact.open_sink(tree_offer(1000, 0))), "error: bad tree index length 0");
    EXPECT_FALSE(fs::exists(dir / "in"));
    // A sibling part folder from an earlier receive moves inside, with its record.
    fs::create_directories(dir / "in" / ".photos.vantoro-part");
    ts::write_file(dir / "in" / ".photos.vantoro-part.resume", {'r'});
    EXPECT_EQ(describe(exact.open_sink(tree_offer(1000, 10))), "error: spy");
    EXPECT_EQ(spy.last->part_folder, dir / "in" / "photos" / ".vantoro-part");
    EXPECT_EQ(spy.last->held_path, dir / "held");
    EXPECT_TRUE(fs::is_directory(dir / "in" / "photos" / ".vantoro-part"));
    EXPECT_TRUE(fs::exists(dir / "in" / "photos" / ".vantoro-part.resume"));
    EXPECT_FALSE(fs::exists(dir / "in" / ".photos.vantoro-part"));
    // With both present the inner one is used and the sibling left alone.
    fs::create_directories(dir / "in" / ".photos.vantoro-part");
    EXPECT_EQ(describe(exact.open_sink(tree_offer(1000, 10))), "error: spy");
    EXPECT_TRUE(fs::exists(dir / "in" / ".photos.vantoro-part"));
    EXPECT_EQ(bad_tree_name_error("/a/..").to_string(), "bad tree name /a/..");
}
