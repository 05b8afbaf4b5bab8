/*
 * Covers two steps of receiving: reading a listing of files from JSON, and probing whether a
 * ticket's files can still be had. The listing test runs texts through the reader and expects
 * either the full list or a failure, never a part of it. The probe tests script the files and
 * version answers and check the verdict drawn from both.
 */
#include <gtest/gtest.h>

#include "support/https_fixture.hpp"
#include "vantoro/receive/listing.hpp"
#include "vantoro/util/json.hpp"

using namespace vantoro;
using namespace vantoro::receive;
using namespace vantoro::receive::testing;

TEST(ReadListing, LenientButWhole) {
    // Entries may be objects or arrays in the order path, bytes, modified, where modified may be
    // null or left out; the root may be an array as well. Unknown keys are skipped, but repeated
    // or missing ones fail. A modified value of 9223372036854775808 is one above the signed 64-bit
    // maximum and is refused, not wrapped.
    struct Case {
        const char* text;
        bool ok;
        std::vector<Listed> want = {};
    } cases[] = {
        {R"({"files":[{"path":"a","bytes":1}]})", true, {{"a", 1, std::nullopt}}},
        {R"({"files":[{"path":"a","bytes":1,"modified":null}]})", true, {{"a", 1, std::nullopt}}},
        {R"({"files":[["a",1,null],["b",2],["c",3,-4]]})",
         true,
         {{"a", 1, std::nullopt}, {"b", 2, std::nullopt}, {"c", 3, -4}}},
        {R"({"files":[{"path":"a","bytes":1,"x":{"y":[1]}}],"more":1})",
         true,
         {{"a", 1, std::nullopt}}},
        {R"([[["a",1,5]]])", true, {{"a", 1, 5}}},
        {R"({"files":[]})", true, {}},
        {R"({"files":[{"bytes":1}]})", false},
        {R"({"files":[{"path":"a","path":"b","bytes":1}]})", false},
        {R"({"files":[],"files":[]})", false},
        {R"({"files":[{"path":"a","bytes":-1}]})", false},
        {R"({"files":[{"path":"a","bytes":1.5}]})", false},
        {R"({"files":[{"path":"a","bytes":1,"modified":"x"}]})", false},
        {R"({"files":[{"path":"a","bytes":1,"modified":9223372036854775808}]})", false},
        {R"({"files":{}})", false},
        {R"({})", false},
        // Sizes whose sum overflows 64 bits.
        {R"({"files":[["a",18446744073709551615],["b",1]]})", false},
    };
    for (const auto& c : cases) {
        auto got = json::read_document(c.text, read_listing_answer);
        EXPECT_EQ(got.has_value(), c.ok) << c.text;
        if (got && c.ok) {
            EXPECT_EQ(*got, c.want) << c.text;
        }
    }
    EXPECT_FALSE(json::read_document(R"({"files":[]} x)", read_listing_answer));
}

class ProbeTest : public HttpsTest {};

TEST_F(ProbeTest, VerdictsFromTheStatusAlone) {
    const std::string files = "/api/v1/transfers/ticket/files";
    // A 404 or 401 means Gone just when the server announces ticket-https; otherwise the status
    // may have another cause and stays Undecided. A 410 is Gone without that capability, and a 403
    // is Undecided even with it.
    struct Case {
        uint16_t status;
        bool ticket_https;
        FilesProbe want;
    } cases[] = {
        {200, true, FilesProbe::Served},     {204, false, FilesProbe::Served},
        {410, false, FilesProbe::Gone},      {404, true, FilesProbe::Gone},
        {404, false, FilesProbe::Undecided}, {500, true, FilesProbe::Undecided},
        {401, true, FilesProbe::Gone},       {401, false, FilesProbe::Undecided},
        {403, true, FilesProbe::Undecided},
    };
    for (const auto& c : cases) {
        // The body is deliberately not JSON: a 200 counts as Served without its listing being
        // readable.
        server->script(files, Script{c.status, "not json"});
        server->script(
            "/api/v1/version",
            Script{200, c.ticket_https ? R"({"version":"2.16.0","capabilities":["ticket-https"]})"
                                       : R"({"version":"2.16.0","capabilities":[]})"});
        EXPECT_EQ(probe_ticket_files(client(), "s"), c.want) << c.status;
    }
    // A version request that fails leaves a 404 undecided.
    server->script(files, Script{404});
    server->script("/api/v1/version", Script{500});
    EXPECT_EQ(probe_ticket_files(client(), "s"), FilesProbe::Undecided);
    auto last = server->requests();
    // The 404 led to a version request, which is the last entry, so the files request with the
    // ticket is the one before it.
    EXPECT_EQ(last[last.size() - 2].header("x-vantoro-ticket"), "s");
    server->stop();
    // With the server stopped no status arrives, and that too is Undecided, not Gone.
    EXPECT_EQ(probe_ticket_files(client(), "s"), FilesProbe::Undecided);
}
