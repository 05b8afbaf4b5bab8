#include <gtest/gtest.h>

#include "vantoro/desktop/jobs/ticket_view.hpp"

namespace vantoro::desktop {
namespace {

std::string compact(const TicketView& v) {
    json::Writer w;
    write_ticket_view(w, v);
    return w.take();
}

Result<TicketView> read_text(std::string_view text) {
    return json::read_document(text, read_ticket_view);
}

TEST(TicketViewRecord, WebPortIsLeftOutForTheDefaultPortAndReadsBack) {
    struct Case {
        uint16_t port;
        bool written;
        uint16_t read_back;
    };
    for (auto c : {Case{0, false, 0}, Case{443, false, 0}, Case{8443, true, 8443}}) {
        TicketView v;
        v.host = "h";
        v.web_port = c.port;
        v.direction = "download";
        v.remote_path = "a/b";
        v.file_name = "b";
        v.size = 5;
        auto text = compact(v);
        EXPECT_EQ(text.find("webPort") != std::string::npos, c.written) << c.port;
        auto back = read_text(text);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(back->web_port, c.read_back);
    }
    TicketView upload;
    upload.host = "h";
    upload.direction = "upload";
    EXPECT_EQ(compact(upload),
              R"({"host":"h","direction":"upload","remotePath":"","fileName":"","size":0,)"
              R"("folder":false,"rootName":"","startBy":0,"set":false,"fileCount":0,)"
              R"("resumeHours":0})");
}

TEST(TicketViewRecord, ReaderTable) {
    const char* five = R"("host":"h","direction":"d","remotePath":"r","fileName":"f")";
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    const Case cases[] = {
        {std::string("{") + five + R"(,"size":1})", ""},
        {std::string("{") + five + R"(,"size":1,"extra":[1,{"a":2}]})", ""},
        {std::string("{") + five + "}", "missing field `size`"},
        {std::string("{") + five + R"(,"size":1,"size":2})", "duplicate field `size`"},
        {std::string("{") + five + R"(,"size":1,"webPort":65536})",
         "invalid value: integer too large, expected u16"},
        {std::string("{") + five + R"(,"size":-1})", "invalid value: negative integer, expected u64"},
        {std::string("{") + five + R"(,"size":1,"folder":null})",
         "invalid type: null, expected a boolean"},
        {R"(["h",0,"d","r","f",7])", ""},
        {"3", "invalid type: integer, expected struct TicketView"},
    };
    for (const auto& c : cases) {
        auto r = read_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().to_string(), c.error) << c.text;
        }
    }
    auto minimal = read_text(std::string("{") + five + R"(,"size":1})");
    TicketView expected;
    expected.host = "h";
    expected.direction = "d";
    expected.remote_path = "r";
    expected.file_name = "f";
    expected.size = 1;
    EXPECT_EQ(*minimal, expected);
}

TEST(FileClashRecord, AbsentValuesAreWrittenAsNull) {
    auto r = json::read_document(R"({"path":"a","localBytes":3,"localModified":null})",
                                 read_file_clash);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->local_modified);
    EXPECT_FALSE(r->remote_modified);
    json::Writer w;
    write_file_clash(w, *r);
    EXPECT_EQ(w.text(), R"({"path":"a","localBytes":3,"localModified":null,"remoteBytes":null,)"
                        R"("remoteModified":null,"checksumUnavailable":null})");
    EXPECT_EQ(json::read_document(R"({"path":"a"})", read_file_clash).error().to_string(),
              "missing field `localBytes`");
}

}  // namespace
}  // namespace vantoro::desktop
