/*
 * Pins down how the portal's records are read from JSON and written back, and how a scan state and
 * an interrupted receive are judged. Text goes through json::read_document with one record's
 * reader, which takes either an object with named keys or an array with values by position. The
 * tables list what is accepted or refused, and a filled-in Receive is written, compared byte for
 * byte and read back. The upload token is the one part that must not survive that trip. The last
 * test changes a Receive in place through settle_after_restart.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vantoro/receive/portal/records.hpp"
#include "vantoro/receive/portal/restart.hpp"
#include "vantoro/receive/portal/scan_state.hpp"
#include "vantoro/util/json.hpp"

namespace vantoro::receive {
namespace {

// T is deduced from the reader passed in, so a call such as read_text(text, read_status) needs no
// template argument and returns that reader's own record type.
template <typename T>
Result<T> read_text(std::string_view text, Result<T> (*reader)(const json::Value&)) {
    return json::read_document(text, reader);
}

// Reads `text` with the named record's reader; true when it was accepted.
Result<void> read_as(std::string_view record, std::string_view text) {
    // Each reader returns a different record type. Dropping the value and keeping the error gives
    // them one return type, so a single table can cover them all.
    const auto drop = [](auto r) -> Result<void> {
        if (!r) return std::unexpected(std::move(r).error());
        return {};
    };
    if (record == "Redeemed") return drop(read_text(text, read_redeemed));
    if (record == "SendInfo") return drop(read_text(text, read_send_info));
    if (record == "Branding") return drop(read_text(text, read_branding));
    if (record == "UploadTicket") return drop(read_text(text, read_upload_ticket));
    if (record == "Receipt") return drop(read_text(text, read_receipt));
    if (record == "ReceiptFile") return drop(read_text(text, read_receipt_file));
    if (record == "Status") return drop(read_text(text, read_status));
    if (record == "Receive") return drop(read_text(text, read_receive));
    // A mistyped record name must fail loudly. The error returned below would otherwise look like
    // a refusal, and a case that expects one would pass without any reader having run.
    ADD_FAILURE() << "no reader for " << record;
    return fail("no reader");
}

TEST(PortalRecords, ReadersFollowOneSetOfRules) {
    struct Case {
        const char* record;
        std::string text;
        bool accepted;
    };
    // Array values follow the order in which the keys are written. SendInfo has 15 places, so 15
    // values pass and a 16th is refused; Branding has four and Receive five. Required places
    // cannot be left off the end: Redeemed needs both of its values. A number must be written as a
    // plain integer, so 1e3 is refused although its value is whole, while -0 is taken as zero.
    const Case cases[] = {
        // Both forms; required keys; array length.
        {"Redeemed", R"({"uploadToken":"t","send":{}})", true},
        {"Redeemed", R"( ["t", {}] )", true},
        {"Redeemed", R"(["t"])", false},
        {"Redeemed", R"(["t",{},null])", false},
        {"Redeemed", R"({"send":{}})", false},
        {"Redeemed", R"({"uploadToken":"t"})", false},
        {"Redeemed", R"({"uploadToken":"t","send":null})", false},
        {"Redeemed", R"("t")", false},
        {"Redeemed", R"(null)", false},
        {"UploadTicket", R"({"ticketId":"i","ticket":"k","expiresAt":"e"})", true},
        {"UploadTicket", R"(["i","k","e"])", true},
        {"UploadTicket", R"({"ticketId":"i","ticket":"k"})", false},
        {"UploadTicket", R"(["i","k"])", false},
        {"Receive", R"({"send":{},"stage":"ready"})", true},
        {"Receive", R"([{},"ready"])", true},
        {"Receive", R"({"send":{}})", false},
        {"Receive", R"({"stage":"done"})", false},
        {"Receive", R"([{},"done",[],null,"",1])", false},
        // Missing trailing array values take defaults, nullable ones too.
        {"SendInfo", R"([])", true},
        {"SendInfo", R"(["id","name","msg","owner",["co"],true,"e","n",null,3])", true},
        {"SendInfo", R"(["","","","",{},false,"","",null,null,[],null,null,"",false])", true},
        {"SendInfo", R"(["","","","",{},false,"","",null,null,[],null,null,"",false,1])", false},
        {"Branding", R"(["a","b","c","d","e"])", false},
        {"Receipt", R"(["s",[["p",1,"c",null]],1,"clean",null])", true},
        {"Status", R"({})", true},
        {"Status", R"({"receipt":null})", true},
        {"Status", R"(["s","v",null])", true},
        // Duplicate keys, also in nested records.
        {"SendInfo", R"({"name":"a","name":"a"})", false},
        {"SendInfo", R"({"branding":{"logo":"x","logo":"x"}})", false},
        {"Receipt", R"({"files":[{"path":"a","path":"b"}]})", false},
        // Whole numbers.
        {"SendInfo", R"({"maxFiles":0})", true},
        {"SendInfo", R"({"maxFiles":18446744073709551615})", true},
        {"SendInfo", R"({"maxFiles":18446744073709551616})", false},
        {"SendInfo", R"({"maxFiles":-1})", false},
        {"SendInfo", R"({"maxFiles":2.5})", false},
        {"SendInfo", R"({"maxFiles":1e3})", false},
        {"SendInfo", R"({"maxFiles":"3"})", false},
        {"Receipt", R"({"bytes":-0})", true},
        {"Receipt", R"({"bytes":null})", false},
        // Null only where a key allows it.
        {"SendInfo", R"({"maxFiles":null,"roomLeft":null,"expiresAt":null})", true},
        {"SendInfo", R"({"name":null})", false},
        {"SendInfo", R"({"allowedTypes":null})", false},
        {"SendInfo", R"({"branding":null})", false},
        {"SendInfo", R"({"showBadge":null})", false},
        {"SendInfo", R"({"allowedTypes":[null]})", false},
        {"ReceiptFile", R"({"scanResult":null})", true},
        {"Receipt", R"({"emailedTo":null,"files":[]})", true},
        {"Receipt", R"({"files":null})", false},
        {"Receive", R"({"send":{},"stage":null})", false},
        {"Receive", R"({"send":{},"stage":"done","receipt":null,"problems":null})", false},
        {"SendInfo", R"({"showBadge":1})", false},
        // Unknown keys hold anything.
        {"SendInfo", R"({"x":{"a":[1,{"b":null}]},"y":[null,2.5],"z":null,"w":-1})", true},
        {"Receive", R"({"uploadToken":"t","send":{},"stage":"ready","more":{}})", true},
        // Only white space after the record.
        {"Status", "{}  \n\t", true},
        {"Status", "{} {}", false},
        {"Status", "{} x", false},
        {"Status", "", false},
        {"Status", "{", false},
    };
    for (const auto& c : cases) {
        const auto got = read_as(c.record, c.text);
        // The record and its text are printed on failure, because the loop gives no other hint of
        // which row broke.
        EXPECT_EQ(got.has_value(), c.accepted) << c.record << " " << c.text;
    }
}

TEST(PortalRecords, ReadingErrorsDoNotQuoteValues) {
    // Each text is refused for a wrong type, either in the value holding the marker or in one
    // beside it. A message that quoted the offending value or its surroundings would therefore
    // show the marker.
    const std::pair<const char*, std::string> cases[] = {
        {"Redeemed", R"({"uploadToken":"SECRET-TOKEN","send":"SECRET-TOKEN"})"},
        {"Redeemed", R"(["SECRET-TOKEN",{"maxFiles":"SECRET-TOKEN"}])"},
        {"Receive", R"({"send":{"name":["SECRET-TOKEN"]},"stage":"x"})"},
        {"UploadTicket", R"({"ticket":"SECRET-TOKEN","ticketId":1})"},
        {"Status", R"({"receipt":{"files":[{"path":"SECRET-TOKEN","bytes":"SECRET-TOKEN"}]}})"},
    };
    for (const auto& [record, text] : cases) {
        const auto got = read_as(record, text);
        // Must hold before error() is called below, as a result that holds a value has no error to
        // read.
        ASSERT_FALSE(got.has_value()) << text;
        // Looks for the first part of the marker only, so a message that quotes a shortened value
        // is caught too.
        EXPECT_EQ(got.error().to_string().find("SECRET"), std::string::npos)
            << got.error().to_string();
    }
}

TEST(PortalRecords, DefaultsOfAnEmptySend) {
    // An empty object for send is enough: every key missing from it takes the value that a default
    // SendInfo has.
    const auto r = read_text(R"({"uploadToken":"tok","send":{}})", read_redeemed);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->upload_token.value(), "tok");
    EXPECT_EQ(r->send, SendInfo{});
    // Unset and zero are different things for a limit, so a missing maxFiles must not come back as
    // 0.
    EXPECT_FALSE(r->send.max_files.has_value());
    EXPECT_FALSE(r->send.expires_at.has_value());

    // Both arrays stop early. The send gives six of its 15 values and the branding two of its
    // four, and the rest take defaults.
    const auto arr = read_text(R"(["tok",["id","n","m","o",["c","#fff"],true]])", read_redeemed);
    ASSERT_TRUE(arr.has_value());
    EXPECT_EQ(arr->send.owner_name, "o");
    EXPECT_EQ(arr->send.branding.accent, "#fff");
    EXPECT_TRUE(arr->send.show_badge);
    EXPECT_TRUE(arr->send.allowed_types.empty());
}

// Fills a Receive with values that are easy to lose on the way: quotes, a line break, the largest
// integer, a zero limit and empty strings. room_left and emailed_to stay unset so that null is
// written for them. The expected text in the test below repeats these values, so the two must
// change together.
Receive full_receive() {
    Receive r;
    r.send.submission_id = "sub-1";
    r.send.name = "Tax \"papers\"";
    r.send.message = "Line one\nline two";
    r.send.owner_name = "Ann";
    // The accent is no colour and the logo no image address. Both are expected back unchanged,
    // which shows that the reader and the writer treat branding as plain text and do not judge it.
    r.send.branding = {"Acme", "not a colour", "javascript:alert(1)", ""};
    r.send.show_badge = true;
    r.send.sender_email = "b@example.com";
    r.send.sender_name = "Bob";
    // A double cannot hold this number exactly, so a writer or reader that went through floating
    // point would change it.
    r.send.max_bytes_per_submission = 18446744073709551615ull;
    r.send.max_files = 0;
    r.send.allowed_types = {".pdf", ""};
    r.send.expires_at = "2027-01-01T00:00:00Z";
    r.send.limits = "Up to 5 files";
    r.send.scanning = true;
    r.stage = "scanning";
    r.problems = {"Too big."};
    Receipt rc;
    rc.submission_id = "sub-1";
    // One file has no scan result and the other has one, so both null and a string are written for
    // the same key.
    rc.files = {{"a/b.pdf", 12, "abc", std::nullopt}, {"c", 0, "", "clean"}};
    rc.bytes = 12;
    rc.scan_state = "pending";
    r.receipt = rc;
    r.origin = "https://files.example.com:8443";
    // Set so that the test can prove its absence from the output; with an empty token that check
    // would show nothing.
    r.upload_token = UploadToken("upload-token-bytes-0123");
    return r;
}

TEST(PortalRecords, ReceiveWritesEveryKeyInOrderAndReadsBackWithoutItsToken) {
    const Receive r = full_receive();
    json::Writer w;
    write_receive(w, r);
    // The piece with the logo uses the delimiter R"x( because its text contains a bracket followed
    // by a quote, which would end an ordinary raw string early.
    const std::string want =
        R"({"send":{"submissionId":"sub-1","name":"Tax \"papers\"","message":"Line one\nline two",)"
        R"("ownerName":"Ann","branding":{"companyName":"Acme","accent":"not a colour",)"
        R"x("logo":"javascript:alert(1)","logoDark":""},"showBadge":true,)x"
        R"("senderEmail":"b@example.com","senderName":"Bob",)"
        R"("maxBytesPerSubmission":18446744073709551615,"maxFiles":0,"allowedTypes":[".pdf",""],)"
        R"("roomLeft":null,"expiresAt":"2027-01-01T00:00:00Z","limits":"Up to 5 files",)"
        R"("scanning":true},"stage":"scanning","problems":["Too big."],)"
        R"("receipt":{"submissionId":"sub-1","files":[)"
        R"({"path":"a/b.pdf","bytes":12,"checksum":"abc","scanResult":null},)"
        R"({"path":"c","bytes":0,"checksum":"","scanResult":"clean"}],)"
        R"("bytes":12,"scanState":"pending","emailedTo":null},)"
        R"("origin":"https://files.example.com:8443"})";
    EXPECT_EQ(w.text(), want);

    // Only the compact text is compared in full. The pretty one is checked by reading it back, so
    // its spacing may change freely.
    json::Writer pretty(json::Style::Pretty);
    write_receive(pretty, r);
    for (const std::string& out : {w.text(), pretty.text()}) {
        EXPECT_EQ(out.find("upload-token"), std::string::npos);
        const auto back = read_text(out, read_receive);
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        // The token is not written, so what is read back has an empty one. Clearing it in the
        // expected copy lets a single comparison cover every other field.
        Receive without_token = r;
        without_token.upload_token = UploadToken();
        EXPECT_EQ(*back, without_token);
    }
}

TEST(PortalRecords, EmptyReceiveAndNoReceive) {
    // Keys are written even when nothing was set: unset optional values become null, lists become
    // [] and strings "". A reader of this text can count on each key being there.
    Receive r;
    r.stage = "opening";
    json::Writer w;
    write_receive(w, r);
    EXPECT_EQ(w.text(),
              R"({"send":{"submissionId":"","name":"","message":"","ownerName":"",)"
              R"("branding":{"companyName":"","accent":"","logo":"","logoDark":""},)"
              R"("showBadge":false,"senderEmail":"","senderName":"","maxBytesPerSubmission":null,)"
              R"("maxFiles":null,"allowedTypes":[],"roomLeft":null,"expiresAt":null,"limits":"",)"
              R"("scanning":false},"stage":"opening","problems":[],"receipt":null,"origin":""})");
    // The overload for an optional writes a bare null when there is no receive, not an object with
    // empty fields.
    json::Writer none;
    write_receive(none, std::optional<Receive>());
    EXPECT_EQ(none.text(), "null");
}

TEST(PortalRecords, ScanStateIsFinal) {
    // These three exact strings are the ones still waiting for a result. Comparison is by case and
    // without trimming, so "Pending" and " " count as final, and so does a word that is not known.
    for (const char* s : {"", "pending", "scanning"}) EXPECT_FALSE(scan_state_is_final(s)) << s;
    for (const char* s : {"clean", "blocked", "Pending", "SCANNING", "other", " "})
        EXPECT_TRUE(scan_state_is_final(s)) << s;
}

}  // namespace
}  // namespace vantoro::receive

namespace vantoro::receive {
namespace {

// Only the two stages after sending are moved to "done". "finishing" also returns a message, since
// no answer had come from the server, whereas "scanning" ends without one. The other stages listed
// stay as they are.
TEST(PortalRestart, SendsCutOffWhileClosingEndDone) {
    Receipt pending;
    pending.scan_state = "pending";
    struct Case {
        std::string stage;
        std::string after;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"finishing", "done",
         "The files are across, but the server did not confirm them: Vantoro Desktop was closed "
         "before the server answered."},
        {"scanning", "done", std::nullopt},
        {"sending", "sending", std::nullopt},
        {"ready", "ready", std::nullopt},
        {"done", "done", std::nullopt},
    };
    for (const auto& c : cases) {
        Receive r;
        r.stage = c.stage;
        r.receipt = pending;
        // This call changes r.stage, so it has to come before the check of the stage below.
        EXPECT_EQ(settle_after_restart(r), c.message) << c.stage;
        EXPECT_EQ(r.stage, c.after);
        EXPECT_EQ(r.receipt, pending) << "the last receipt is kept";
    }
}

}  // namespace
}  // namespace vantoro::receive
