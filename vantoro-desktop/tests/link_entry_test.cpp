#include <gtest/gtest.h>

#include "link_fixture.hpp"
#include "vantoro/desktop/link/entry_points.hpp"
#include "vantoro/desktop/link/link_text.hpp"

namespace vantoro::desktop::testing {
namespace {

class EntryPoints : public LinkTest {
  protected:
    std::function<void()> show() {
        return [this] { ++shown; };
    }
    // The file names of the ticket cards, in order.
    std::vector<std::string> cards() {
        std::vector<std::string> out;
        for (const auto& o : offers()) out.push_back(o.receive ? "portal" : o.ticket.file_name);
        return out;
    }
    std::string link(std::string name) { return link_for(local_ticket(std::move(name))); }
    int shown = 0;
};

TEST_F(EntryPoints, DeepLinkPayloadTable) {
    struct Case {
        std::string payload;
        std::vector<std::string> cards;
        int shown;
    };
    const std::string a = link("a"), b = link("b");
    const std::string portal_link = handoff_link(portal_host(), portal->add_box({}));
    const Case cases[] = {
        {"[]", {}, 1},
        {" [\"" + a + "\", \"" + b + "\"] ", {"a", "b"}, 1},
        {"[\"" + link("c") + "\", \"ticket/x\"]", {}, 0},
        {"[\"" + link("c") + "\", 7]", {}, 0},
        {"\"" + link("c") + "\"", {}, 0},
        {"[\"" + link("c") + "\"] x", {}, 0},
        // The scheme reaches the opener in lower case, where a hand-off needs it.
        {"[\"VANTORO" + portal_link.substr(7) + "\"]", {"portal"}, 1},
    };
    for (const auto& c : cases) {
        state->lock()->offers.clear();
        shown = 0;
        on_open_url_handler(state, c.payload, show());
        EXPECT_EQ(cards(), c.cards) << c.payload;
        EXPECT_EQ(shown, c.shown) << c.payload;
    }
}

TEST_F(EntryPoints, SecondStartArgumentTable) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> cards;
        std::optional<std::string_view> notice = std::nullopt;
    };
    const Case cases[] = {
        {{"/usr/bin/vantoro-desktop"}, {}},
        {{"prog", "--flag", "https://example.invalid/"}, {}},
        {{"prog", "  \"" + link("q") + "\"  "}, {"q"}},
        {{"prog", "'" + link("s") + "'"}, {}},
        {{"prog", "x", link("first"), link("second")}, {"first"}},
        // Refused as a pasted one is, not dropped without a word.
        {{"prog", "vantoro://\xff", link("later")}, {}, kLinkNotReadable},
        {{link("path-only")}, {}},
    };
    for (const auto& c : cases) {
        state->lock()->offers.clear();
        state->lock()->notice.reset();
        shown = 0;
        on_second_instance(state, c.args, show());
        EXPECT_EQ(cards(), c.cards) << c.args.back();
        EXPECT_EQ(state->lock()->notice, c.notice) << c.args.back();
        EXPECT_EQ(shown, 1);
    }
    // Before start-up has a state, the window still comes forward.
    shown = 0;
    on_second_instance(nullptr, {"prog", link("early")}, show());
    EXPECT_EQ(shown, 1);
}

// What the window runs for a start's arguments: the deep link a start with
// one vantoro: URL raises and the argument scan, each link opened once.
TEST_F(EntryPoints, FirstAndSecondStartTable) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> cards;
        int shown;  // by a second start
    };
    for (bool second : {false, true}) {
        // A code is redeemed once: each pass has a box of its own.
        const std::string portal_caps =
            "VANTORO" + handoff_link(portal_host(), portal->add_box({})).substr(7);
        const Case cases[] = {
            {{"prog"}, {}, 1},
            {{"prog", link("one")}, {"one"}, 2},
            {{"prog", portal_caps}, {"portal"}, 2},
            {{"prog", "x", link("first"), link("second")}, {"first"}, 1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args.back() + (second ? " second" : " first"));
            state->lock()->offers.clear();
            state->lock()->opened_links.clear();
            shown = 0;
            if (second)
                on_second_start(state, c.args, show());
            else
                open_start_links(state, c.args);
            EXPECT_EQ(cards(), c.cards);
            EXPECT_EQ(shown, second ? c.shown : 0);
        }
    }
}

}  // namespace
}  // namespace vantoro::desktop::testing
