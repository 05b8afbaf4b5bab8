#include <gtest/gtest.h>

#include <string>

#include "vantoro/desktop/link/link_text.hpp"
#include "vantoro/engine/engine.hpp"

namespace vantoro::desktop {
namespace {

engine::Ticket sample_ticket(std::string host = "files.example.com", uint8_t version = 1) {
    engine::Ticket t;
    t.v = version;
    t.h = std::move(host);
    t.p = 33001;
    t.i = {7, 8};
    t.s = "secret";
    t.d = "download";
    t.n = "report.pdf";
    t.b = 1234;
    return t;
}

TEST(ParseLinkText, Table) {
    const std::string T = engine::ticket_to_text(sample_ticket());
    const std::string v3 = engine::ticket_to_text(sample_ticket("files.example.com", 3));
    const std::string no_host = engine::ticket_to_text(sample_ticket(""));
    const std::string blank_host = engine::ticket_to_text(sample_ticket(" \t"));
    // The host has a space before it and an ideographic space (U+3000) after it. Its row expects
    // the plain sample ticket, so the padding must be gone from the result.
    const std::string padded_host =
        engine::ticket_to_text(sample_ticket(" files.example.com\xE3\x80\x80"));
    engine::Ticket no_lanes_ticket = sample_ticket();
    no_lanes_ticket.i.clear();
    const std::string no_lanes = engine::ticket_to_text(no_lanes_ticket);

    const std::string ok;  // the sample ticket comes back
    const std::string A(kLinkWithoutHost), B(kLinkNotReadable), C(kLinkNeedsNewerVersion),
        D(kLinkWithoutTransfer);
    struct Case {
        std::string text;
        std::string want;  // empty: the sample ticket
    };
    // The link scheme and its "ticket" part match in any case, but the --ticket option must be
    // lower case and follow something else: "app --ticket=" works, a leading "--ticket=" does not.
    // The oversized row would be valid once trimmed, so the length limit has to apply to the raw
    // text.
    const Case cases[] = {
        // Bare tickets, quotes and white space (ASCII and not).
        {T, ok},
        {"  \"'" + T + "'\"\n", ok},
        {"\xC2\xA0" + T + "\xE3\x80\x80", ok},
        {T + "///", ok},
        {T + "?resume=1", ok},
        {"", B},
        {" '\"' \t", B},
        // vantoro:// links.
        {"vantoro://ticket/" + T, ok},
        {"VANTORO://TICKET/" + T + "//", ok},
        {"\"Vantoro://Ticket/" + T + "/?again=https%3A%2F%2Fx#top\"", ok},
        {"vantoro://ticket/" + T + "#frag", ok},
        {"vantoro://", D},
        {"vantoro://ticket/", D},
        {"vantoro://ticket///?x", D},
        {"vantoro://receive/abc", D},
        {"vantoro:/ticket/" + T, B},
        // Copied command lines.
        {"vantoro-desktop --ticket " + T, ok},
        {"vantoro-desktop --ticket== \t" + T + " --lanes 4", ok},
        {"app --ticket \"" + T + "\" next", ok},
        {"app --ticket='" + T + "'", ok},
        {"app\xE3\x80\x80--ticket\xE2\x80\x83" + T, ok},
        {"app --ticket \"vantoro://ticket/" + T + "/\"", ok},
        {"--ticket=" + T, B},
        {"app --ticket", B},
        {"app --TICKET " + T, B},
        // What the ticket reader refuses.
        {v3, C},
        {"vantoro://ticket/" + v3, C},
        {"app --ticket " + v3, C},
        {no_lanes, B},
        {"not a ticket", B},
        {T.substr(0, T.size() - 3), B},
        // The host.
        {no_host, A},
        {blank_host, A},
        {padded_host, ok},
        {engine::ticket_to_text(sample_ticket("evil.example/path")), B},
        {engine::ticket_to_text(sample_ticket("a b")), B},
        {engine::ticket_to_text(sample_ticket("h\xC3\xA9.example")), B},
        {engine::ticket_to_text(sample_ticket("x\"><script>")), B},
        // Oversized or broken text is refused before it is decoded.
        {T + std::string(kMaxLinkTextBytes, ' '), B},
        {"app --ticket " + T + " \xFF", B},
    };
    for (const auto& c : cases) {
        const auto got = parse_link_text(c.text);
        // Cut to 120 bytes because the oversized row would otherwise flood a failure message with
        // kMaxLinkTextBytes spaces.
        const std::string shown = c.text.substr(0, 120);
        if (c.want.empty()) {
            // ASSERT rather than EXPECT, because the next line dereferences the result. It leaves
            // the whole test, so the rows after a failing one are not tried.
            ASSERT_TRUE(got.has_value()) << shown << " -> " << got.error().to_string();
            EXPECT_EQ(*got, sample_ticket()) << shown;
        } else {
            ASSERT_FALSE(got.has_value()) << shown;
            EXPECT_EQ(got.error().to_string(), c.want) << shown;
        }
    }
}

TEST(ParseLinkText, KeepsHostsThatRequestsCanReach) {
    for (const std::string host : {"[::1]:8443", "127.0.0.1:443", "Files-1.Example.COM"}) {
        const auto got = parse_link_text(engine::ticket_to_text(sample_ticket(host)));
        ASSERT_TRUE(got.has_value()) << host;
        // The host must come back unchanged, with its brackets, port and capitals. Ignoring case
        // is left to comparisons such as same_ticket.
        EXPECT_EQ(got->h, host);
    }
}

}  // namespace
}  // namespace vantoro::desktop
