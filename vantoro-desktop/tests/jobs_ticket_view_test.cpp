/*
 * Checks the ticket record of a job: how it is written and read as JSON, how it is made from an
 * engine ticket, and how a job holds its ticket text. compact and read_text are the two directions
 * of the JSON path, and make_ticket_view fills the same record from a ticket. File clash records
 * go through the same document reader. The default web port has one form, 0, and a 443 ends up
 * that way both after a round trip and after a conversion.
 */
#include <gtest/gtest.h>

#include "vantoro/desktop/records/job.hpp"
#include "vantoro/desktop/records/ticket_view.hpp"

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
    // Ports 0 and 443 both mean the default and read back as 0, so 443 does not survive the round
    // trip as a number; 8443 is written and does.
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
    // Only the web port is left out here: empty strings, zeros and false are still written.
    TicketView upload;
    upload.host = "h";
    upload.direction = "upload";
    EXPECT_EQ(compact(upload),
              R"({"host":"h","direction":"upload","remotePath":"","fileName":"","size":0,)"
              R"("folder":false,"rootName":"","startBy":0,"set":false,"fileCount":0,)"
              R"("resumeHours":0})");
}

TEST(TicketViewRecord, ReaderTable) {
    // The required fields except size, without braces, so that a case can leave out, repeat or add
    // a field.
    const char* five = R"("host":"h","direction":"d","remotePath":"r","fileName":"f")";
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // Unknown fields are skipped with all they contain, while a repeated field, null for a flag
    // and numbers outside the field's range are errors; 65536 is one above the largest 16-bit
    // port. An array reads by position instead: host, web port, direction, remote path, file name,
    // size, and the rest may be left out.
    const Case cases[] = {
        {std::string("{") + five + R"(,"size":1})", ""},
        {std::string("{") + five + R"(,"size":1,"extra":[1,{"a":2}]})", ""},
        {std::string("{") + five + "}", "missing field `size`"},
        {std::string("{") + five + R"(,"size":1,"size":2})", "duplicate field `size`"},
        {std::string("{") + five + R"(,"size":1,"webPort":65536})",
         "invalid value: integer too large, expected u16"},
        {std::string("{") + five + R"(,"size":-1})",
         "invalid value: negative integer, expected u64"},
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
    // localModified is null and the remote fields are missing altogether: both read as no value,
    // and the writer puts null for each. A missing localBytes is an error, as the last check
    // shows.
    auto r =
        json::read_document(R"({"path":"a","localBytes":3,"localModified":null})", read_file_clash);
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

namespace vantoro::desktop {
namespace {

TEST(TicketViewFromTicket, FieldsTable) {
    struct Case {
        const char* name;
        uint8_t version;
        std::string host;
        uint16_t w;
        std::string direction;
        std::string n;
        std::string host_out;
        uint16_t port_out;
        std::string file_name;
        bool set, folder;
    };
    // In version 1 the file name is the last part of the path, with a closing slash dropped; a
    // download gets dashes for characters unfit for a file name, so b:c? becomes b-c-. A version 2
    // download uses the whole name, My/Set becoming My-Set. A port in the host counts only while w
    // is 0 or 443: h:9000 with 8443 gives 8443, and the host loses its port either way.
    const Case cases[] = {
        {"v1 download, trailing slash", 1, "files.example.com", 0, "download",
         "dir/sub/report.pdf/", "files.example.com", 0, "report.pdf", false, false},
        {"v1 download, unsafe name", 1, "h", 0, "download", "a/b:c?", "h", 0, "b-c-", false, false},
        {"v1 upload keeps the name", 1, "h", 0, "upload", "in/a:b", "h", 0, "a:b", false, false},
        {"v2 download is a set", 2, "h", 0, "download", "My/Set", "h", 0, "My-Set", true, false},
        {"v2 upload is a folder", 2, "h", 0, "upload", "box", "h", 0, "box", false, true},
        {"port in host with w 0", 1, "h:8443", 0, "upload", "x", "h", 8443, "x", false, false},
        {"port in host with w 443", 1, "[::1]:9000", 443, "upload", "x", "[::1]", 9000, "x", false,
         false},
        {"w wins over the host", 1, "h:9000", 8443, "upload", "x", "h", 8443, "x", false, false},
        {"443 kept as 0", 1, "h:443", 0, "upload", "", "h", 0, "", false, false},
    };
    for (const auto& c : cases) {
        engine::Ticket t;
        t.v = c.version;
        t.h = c.host;
        t.w = c.w;
        t.d = c.direction;
        t.n = c.n;
        t.b = 9;
        t.r = "root";
        t.x = 5;
        t.c = 3;
        t.k = 48;
        auto v = make_ticket_view(t);
        EXPECT_EQ(v.host, c.host_out) << c.name;
        EXPECT_EQ(v.web_port, c.port_out) << c.name;
        EXPECT_EQ(v.file_name, c.file_name) << c.name;
        EXPECT_EQ(v.set, c.set) << c.name;
        EXPECT_EQ(v.folder, c.folder) << c.name;
        EXPECT_EQ(v.remote_path, c.n) << c.name;
        // The five source values all differ, so two fields filled from each other's source would
        // show.
        EXPECT_EQ(std::tie(v.size, v.root_name, v.start_by, v.file_count, v.resume_hours),
                  std::tie(t.b, t.r, t.x, t.c, t.k));
    }
}

}  // namespace
}  // namespace vantoro::desktop

namespace vantoro::desktop {
namespace {

// A job's ticket text is read once: a bare text and a link read as the same
// ticket, a text that is none keeps the reader's error, and every copy of the
// job shares what was read.
TEST(JobTicketText, ReadOnceAndSharedByCopies) {
    engine::Ticket t;
    t.v = 1;
    t.h = "files.example.com";
    t.p = 4000;
    t.i = {7};
    t.s = "secret";
    t.d = "download";
    t.n = "a/b.iso";
    const std::string bare = engine::ticket_to_text(t);
    // The link form is the bare text behind a prefix; both must give the same ticket, while text()
    // keeps exactly what was put in.
    for (const std::string& text : {bare, "vantoro://ticket/" + bare}) {
        const TicketText read(text);
        EXPECT_EQ(read.text(), text);
        ASSERT_TRUE(read.read()) << read.read().error().to_string();
        EXPECT_EQ(*read.read(), t);
    }
    const TicketText none("not a ticket");
    ASSERT_FALSE(none.read());
    EXPECT_EQ(none.read().error().to_string(),
              engine::parse_ticket("not a ticket").error().to_string());

    Job job;
    job.ticket_text = bare;
    const Job copy = job;
    // The addresses are compared, not the values: equal tickets could also come from reading the
    // text twice.
    EXPECT_EQ(&copy.ticket_text->read(), &job.ticket_text->read());
}

}  // namespace
}  // namespace vantoro::desktop
