/*
 * Checks reading a whole file under a byte limit, once by path as text and once from an open file
 * as bytes. Each test runs in a fresh temporary directory that the fixture makes and removes, and
 * both readers are held to the same results on the same files.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "vantoro/util/platform/file.hpp"

namespace vantoro {
namespace {

namespace fs = std::filesystem;

class ReadWholeFile : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so it needs a writable string, and dir_ is taken
        // from it only afterwards.
        std::string tmpl = (fs::temp_directory_path() / "vantoro-util-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // With an error code, remove_all reports a failed cleanup there instead of throwing out of
        // the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        // The stream is a temporary, destroyed at the end of this statement, so the bytes are
        // flushed and the file closed before a test reads it.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    fs::path dir_;
};

TEST_F(ReadWholeFile, ReadsEveryByteUpToTheLimit) {
    // Larger than one read's buffer, with bytes of every value.
    std::string big(200'000, '\0');
    // 7 shares no factor with 256, so any 256 consecutive positions hold every byte value once.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    // The limit is inclusive: five bytes pass with limit 5 and fail with limit 4. An empty file
    // passes even with limit 0.
    const struct {
        std::string bytes;
        uint64_t limit;
        bool too_large;
    } cases[] = {
        {"", UINT64_MAX, false},
        {"", 0, false},
        {"hello", UINT64_MAX, false},
        {"hello", 5, false},
        {"hello", 4, true},
        {big, UINT64_MAX, false},
        {big, big.size(), false},
        {big, big.size() - 1, true},
        {big, 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes.size() << " bytes, limit " << c.limit);
        const fs::path p = write("f", c.bytes);
        auto text = read_whole_file(p, c.limit);
        auto file = open_for_reading(p);
        ASSERT_TRUE(file);
        auto bytes = read_bytes_to_end(*file, c.limit);
        if (c.too_large) {
            ASSERT_FALSE(text);
            EXPECT_NE(text.error().find_detail<FileTooLarge>(), nullptr);
            EXPECT_EQ(text.error().to_string(),
                      "file larger than " + std::to_string(c.limit) + " bytes");
            ASSERT_FALSE(bytes);
            EXPECT_NE(bytes.error().find_detail<FileTooLarge>(), nullptr);
        } else {
            ASSERT_TRUE(text) << text.error().to_string();
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing 200,000 bytes.
            EXPECT_TRUE(*text == c.bytes);
            ASSERT_TRUE(bytes) << bytes.error().to_string();
            EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == c.bytes);
        }
    }
}

TEST_F(ReadWholeFile, ReportsTheSystemsErrorAndNoSizeDetail) {
    const struct {
        fs::path path;
        int code;
    } cases[] = {
        {dir_ / "missing", ENOENT},
        {dir_, EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto text = read_whole_file(c.path);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().os_code(), c.code);
        // Callers tell an oversized file from a system failure by this detail, so it must be
        // absent here.
        EXPECT_EQ(text.error().find_detail<FileTooLarge>(), nullptr);
    }
}

}  // namespace
}  // namespace vantoro
