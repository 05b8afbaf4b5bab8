/*
 * Checks which capability words have to be listed for a direction before
 * route_capabilities_present says yes, using one table of word lists.
 */
#include <gtest/gtest.h>

#include "vantoro/receive/route_capabilities.hpp"

using vantoro::receive::route_capabilities_present;

namespace {

TEST(RouteCapabilities, NeedBothWordsAndForUploadsTheHandOff) {
    struct Case {
        std::vector<std::string> words;
        const char* direction;
        bool present;
    };
    // Words are compared whole, with case and spaces counting, while order and repeats do not
    // matter. A direction other than exactly "download" needs route-handoff as well, so "Download"
    // fails with two words and passes with three.
    const Case cases[] = {
        {{"ticket-https", "data-probe"}, "download", true},
        {{"ticket-https", "data-probe"}, "upload", false},
        {{"data-probe", "route-handoff", "ticket-https", "data-probe"}, "upload", true},
        {{}, "download", false},
        {{}, "upload", false},
        {{"TICKET-HTTPS", "data-probe"}, "download", false},
        {{"ticket-https ", "data-probe"}, "download", false},
        {{"ticket-https"}, "download", false},
        {{"ticket-https", "data-probe"}, "Download", false},
        {{"ticket-https", "data-probe", "route-handoff"}, "Download", true},
        {{"ticket-https", "data-probe"}, "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(route_capabilities_present(c.words, c.direction), c.present)
            << c.direction << " with " << c.words.size() << " words";
}

}  // namespace
