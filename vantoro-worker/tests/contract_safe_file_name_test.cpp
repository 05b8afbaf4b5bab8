#include <gtest/gtest.h>

#include <string>

#include "vantoro/worker/contract/safe_file_name.hpp"

namespace vantoro::desktop {
namespace {

std::string repeat(std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(SafeFileName, Table) {
    struct Case {
        std::string name;
        std::string want;
    };
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"a:b?c\td", "a-b-c-d"},
        {"a/b\\c*d\"e<f>g|h", "a-b-c-d-e-f-g-h"},
        {std::string("x\0y", 3), "x-y"},
        {"del\x7F"
         "c1\xC2\x85"
         "c1end\xC2\x9F",
         "del-c1-c1end-"},
        {"nbsp\xC2\xA0kept", "nbsp\xC2\xA0kept"},
        // The ends are trimmed once, spaces then dots then spaces, not until
        // nothing changes: the second dot survives, three spaced dots become one.
        {". .name", ".name"},
        {". . .", "."},
        {"  name.  ", "name"},
        {"\xE3\x80\x80wide space\xE3\x80\x80", "wide space"},
        {"", "Vantoro files"},
        {"....", "Vantoro files"},
        {"   ", "Vantoro files"},
        // Control characters become "-" before the ends are trimmed.
        {" \t\n", "--"},
        {". \xC2\xA0 .", "Vantoro files"},
        {"..", "Vantoro files"},
        {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
        {repeat("a", 150), repeat("a", 100)},
        // 100 two-byte characters are 200 bytes: kept whole.
        {repeat("\xC3\xA9", 100), repeat("\xC3\xA9", 100)},
        {repeat("\xC3\xA9", 101), repeat("\xC3\xA9", 100)},
        // Three-byte characters: the byte cap ends the name at a boundary.
        {repeat("\xE6\x97\xA5", 100), repeat("\xE6\x97\xA5", 66)},
        {"a" + repeat("\xF0\x9F\x98\x80", 60), "a" + repeat("\xF0\x9F\x98\x80", 49)},
    };
    for (const auto& c : cases) {
        const std::string got = safe_file_name(c.name);
        EXPECT_EQ(got, c.want) << "name of " << c.name.size() << " bytes: " << c.name;
        EXPECT_LE(got.size(), kSafeNameMaxBytes);
    }
}

TEST(UploadFileName, TheTicketsNameUnlessItNamesNothing) {
    const struct {
        std::string ticket_name;
        std::string local;
        std::string want;
    } cases[] = {
        {"in/report.pdf", "/home/me/holiday.zip", "in/report.pdf"},
        {"report.pdf/", "/home/me/holiday.zip", "report.pdf/"},
        {"", "/home/me/holiday.zip", "holiday.zip"},
        {"///", "/home/me/holiday.zip", "holiday.zip"},
        {"", "/home/me/bad\xFF.bin", "bad\xEF\xBF\xBD.bin"},
        {"", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(upload_file_name(c.ticket_name, c.local), c.want)
            << c.ticket_name << " " << c.local;
}

}  // namespace
}  // namespace vantoro::desktop
