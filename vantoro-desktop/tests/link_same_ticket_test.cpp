/*
 * Checks which differences between two TicketView values same_ticket overlooks and which make them
 * different tickets. Each table row edits one copy of a base view and states the expected verdict,
 * which must hold in both argument orders. Pairs that a single-edit table cannot express, such as
 * two sets, follow as direct checks.
 */
#include <gtest/gtest.h>

#include <functional>

#include "vantoro/desktop/link/same_ticket.hpp"

namespace vantoro::desktop {
namespace {

TicketView base_view() {
    TicketView v;
    v.host = "Files.Example.com";
    v.direction = "download";
    v.remote_path = "reports/q1";
    v.file_name = "q1";
    v.size = 100;
    v.file_count = 3;
    return v;
}

TEST(SameTicket, Table) {
    struct Case {
        const char* what;
        std::function<void(TicketView&)> change;
        bool same;
    };
    const Case cases[] = {
        {"identical", [](TicketView&) {}, true},
        {"host in other ASCII case", [](TicketView& v) { v.host = "FILES.example.COM"; }, true},
        {"web port", [](TicketView& v) { v.web_port = 8443; }, true},
        {"names, folder, times",
         [](TicketView& v) {
             v.file_name = "other";
             v.root_name = "r";
             v.folder = true;
             v.start_by = 9;
             v.resume_hours = 48;
         },
         true},
        {"size and count of a non-set", [](TicketView& v) { v.size = 1, v.file_count = 9; }, true},
        {"host", [](TicketView& v) { v.host = "files.example.org"; }, false},
        {"host with a port", [](TicketView& v) { v.host = "files.example.com:443"; }, false},
        {"direction", [](TicketView& v) { v.direction = "upload"; }, false},
        {"remote path case", [](TicketView& v) { v.remote_path = "Reports/q1"; }, false},
        {"only set differs", [](TicketView& v) { v.set = true; }, false},
    };
    for (const auto& c : cases) {
        TicketView other = base_view();
        c.change(other);
        EXPECT_EQ(same_ticket(base_view(), other), c.same) << c.what;
        EXPECT_EQ(same_ticket(other, base_view()), c.same) << c.what << " (swapped)";
    }

    // Two sets must also agree in size and file count.
    TicketView a = base_view(), b = base_view();
    // Equal sets come first as the baseline. Size 101 against 100 then separates them, although
    // the table accepts 1 against 100 for non-sets.
    a.set = b.set = true;
    EXPECT_TRUE(same_ticket(a, b));
    b.size = 101;
    EXPECT_FALSE(same_ticket(a, b));
    // Size goes back to 100 first, so only the file count, 4 against 3, can cause this mismatch.
    b.size = a.size, b.file_count = 4;
    EXPECT_FALSE(same_ticket(a, b));

    // Only ASCII letters are folded: É and é differ.
    a = base_view(), b = base_view();
    // The second bytes, A9 and 89, differ only in bit 0x20, the same bit that separates ASCII
    // cases, so folding without a letter check would wrongly match them.
    a.host = "\xC3\xA9.example";
    b.host = "\xC3\x89.example";
    EXPECT_FALSE(same_ticket(a, b));
}

}  // namespace
}  // namespace vantoro::desktop
