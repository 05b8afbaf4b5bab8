/*
 * Checks what is found at the place where a download would be written: a finished file, a part
 * file, or the folder of a set. The table builds a scratch folder for each case, points an offer
 * at it and compares the answer, and also checks that leftovers of an earlier look are gone. The
 * last checks cover an offer without a local folder and the names of the partial files.
 */
#include <gtest/gtest.h>

#include "jobs_fixture.hpp"
#include "vantoro/desktop/jobs/existing_target.hpp"

namespace vantoro::desktop {
namespace {

namespace fs = std::filesystem;

TEST(ExistingTarget, Table) {
    struct Case {
        const char* name;
        std::string direction;
        bool set;
        // A name ending in "@" makes a symbolic link whose target does not exist.
        std::vector<std::string> present;  // "name/" makes a folder
        // For a single file, a part file outranks whatever has the final name, and even a folder
        // there is reported as "file". A set answers "folder" for anything of its name and ignores
        // a part file. A dangling link counts as nothing.
        std::optional<std::string> existing;
    };
    const Case cases[] = {
        {"nothing there", "download", false, {}, std::nullopt},
        {"a file", "download", false, {"report.pdf"}, "file"},
        {"a folder of that name", "download", false, {"report.pdf/"}, "file"},
        {"part file wins over the file",
         "download",
         false,
         {"report.pdf", ".report.pdf.vantoro-part"},
         "partial"},
        {"a link that leads nowhere", "download", false, {"report.pdf@"}, std::nullopt},
        {"set with a file of its name", "download", true, {"report.pdf"}, "folder"},
        {"set with a folder", "download", true, {"report.pdf/"}, "folder"},
        {"set with only a part file", "download", true, {".report.pdf.vantoro-part"}, std::nullopt},
        {"upload never", "upload", false, {"report.pdf"}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto folder = testing::scratch_folder();
        for (std::string p : c.present) {
            if (p.ends_with('/'))
                fs::create_directory(folder / p.substr(0, p.size() - 1));
            else if (p.ends_with('@'))
                fs::create_symlink(folder / "missing", folder / p.substr(0, p.size() - 1));
            else
                testing::put_file(folder / p, "x");
        }
        LinkOffer offer;
        offer.ticket.direction = c.direction;
        offer.ticket.set = c.set;
        offer.ticket.file_name = "report.pdf";
        offer.local = folder;
        // Leftovers of an earlier look. They must be cleared whatever is found, even for an
        // upload.
        offer.clash = FileClash{};
        offer.compare = "checking";
        offer.progress = "50%";
        offer.starting = true;
        inspect_existing_target(offer);
        EXPECT_EQ(offer.existing, c.existing) << c.name;
        EXPECT_FALSE(offer.clash || offer.compare || offer.progress || offer.starting) << c.name;
    }
    // With no local folder given there is nowhere to look, so the old answer must go instead of
    // staying.
    LinkOffer nowhere;
    nowhere.ticket.direction = "download";
    nowhere.existing = "file";
    inspect_existing_target(nowhere);
    EXPECT_FALSE(nowhere.existing);
    // The resume and seed names extend the part file's name, so all three sit beside the target
    // and start with a dot.
    auto p = partial_file_paths("/d", "a.bin");
    EXPECT_EQ(p.part, "/d/.a.bin.vantoro-part");
    EXPECT_EQ(p.resume, "/d/.a.bin.vantoro-part.resume");
    EXPECT_EQ(p.seed, "/d/.a.bin.vantoro-part.seed");
}

}  // namespace
}  // namespace vantoro::desktop
