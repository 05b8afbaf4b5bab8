/*
 * Checks how a path named by a server is mapped onto the chosen local files and folders: the first
 * piece has to equal an item's last name, and the rest is appended to that item's own path.
 */
#include <gtest/gtest.h>

#include "vantoro/receive/path_match.hpp"

using vantoro::receive::path_matches_list;
namespace fs = std::filesystem;

TEST(PathMatchesList, MapsServerPathsOntoTheChosenItems) {
    // Two items are called Photos, so the table also shows that the earlier one answers. Matching
    // is case-sensitive, so photos/a.jpg finds nothing. One slash straight after the item's name
    // is dropped, while Photos/a/ is refused.
    std::vector<fs::path> chosen = {"/data/Photos", "/home/u/notes.txt", "/other/Photos/", "/"};
    struct Case {
        std::string server_path;
        std::optional<fs::path> want;
    } cases[] = {
        {"Photos/2024/a.jpg", fs::path("/data/Photos/2024/a.jpg")},
        {"Photos", fs::path("/data/Photos")},
        {"Photos/", fs::path("/data/Photos")},
        {"notes.txt", fs::path("/home/u/notes.txt")},
        {"Other/a.jpg", std::nullopt},
        {"photos/a.jpg", std::nullopt},
        {"", std::nullopt},
        // Pieces that could lead outside the chosen item are refused.
        {"Photos/../../etc/passwd", std::nullopt},
        {"Photos/..", std::nullopt},
        {"Photos/./a.jpg", std::nullopt},
        {"Photos//a.jpg", std::nullopt},
        {"Photos/a/", std::nullopt},
        {std::string("Photos/a\0b", 10), std::nullopt},
        {"Photos/a..b/c.d", fs::path("/data/Photos/a..b/c.d")},
        {"Photos/...", fs::path("/data/Photos/...")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_matches_list(chosen, c.server_path), c.want) << c.server_path;
    }
    // The first item of a name wins; a root has no name to match.
    std::vector<fs::path> twice = {"/b/Photos", "/a/Photos"};
    EXPECT_EQ(path_matches_list(twice, "Photos/x"), fs::path("/b/Photos/x"));
    EXPECT_EQ(path_matches_list(std::vector<fs::path>{"/"}, "/x"), std::nullopt);
}
