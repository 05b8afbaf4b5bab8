/*
 * Pins down the saved form of the job list: the keys and their order, the layout, what the reader
 * accepts and which fields start over after reading. A full job exists twice, as a record and as
 * the expected text, so a change to the saved fields has to be made in both. The writer is
 * compared with that text byte by byte, and the reader starts from it. The last test covers the
 * shared job record, where a change must not show in a copy handed out before.
 */
#include <gtest/gtest.h>

#include "vantoro/desktop/records/job.hpp"

namespace vantoro::desktop {
namespace {

// A job with every field away from its default, memory-only ones included.
Job full_job() {
    Job j;
    j.id = 7;
    j.ticket.host = "files.example.com";
    j.ticket.web_port = 8443;
    j.ticket.direction = "upload";
    j.ticket.remote_path = "in/box";
    j.ticket.file_name = "box";
    j.ticket.size = 1000;
    j.ticket.folder = true;
    j.ticket.root_name = "box";
    j.ticket.start_by = 1700000000;
    j.ticket.set = false;
    j.ticket.file_count = 2;
    j.ticket.resume_hours = 24;
    j.local = "/home/u/Pictures";
    j.state = JobState::Failed;
    j.done = 500;
    // A whole number in a floating-point field keeps its decimal part in the file: 1500000.0.
    j.rate_bps = 1.5e6;
    j.phase = "Verifying";
    j.step = JobStep{"compare", 1, 2};
    j.verified = false;
    j.reused = 10;
    // The quotes here and the line break in the details must come out escaped.
    j.message = "It \"failed\".";
    j.details = "line\nbreak";
    j.started_at = 1700000001;
    j.finished_at = 1700000002;
    j.items = {"/home/u/Pictures/a", "/home/u/Pictures/b.jpg"};
    j.files = {{"a/x.png", 400}, {"b.jpg", 600}};
    j.file_count = 2;
    j.lead_bytes = 64;
    j.needs_new_link = true;
    j.again = "https://files.example.com:8443/t/1?x=1";
    j.waiting_for_link = true;
    j.receive = Receive{};
    j.receive->stage = "done";
    j.receive->origin = "https://p.example";
    j.clashes = {FileClash{"a/x.png", 3, 5, 4, "2024-01-01", "disabled"}};
    j.same = {"s"};
    j.keep = {"k"};
    j.replace = {"r"};
    j.later = {"l"};
    j.first_done = true;
    j.not_allowed = {"n"};
    j.comparing = true;
    j.lanes = 4;
    j.lanes_running = 3;
    j.lanes_from = "card";
    j.lanes_why = "new";
    j.lanes_pending = true;
    j.route = "udp";
    j.checking = true;
    j.https_beside = 2;
    j.carried_bps = 900;
    j.moved_secs = 0.25;
    j.moved_bytes = 800;
    j.blocked_by = "server";
    // This field and the three after it live in memory only. They are set so that the exact
    // comparison fails if one of them ever gets into the file.
    j.ticket_text = "secret-ticket";
    j.portal_link = "https://p/r/1";
    j.restart_for_lanes = true;
    j.continuing = true;
    return j;
}

// The exact text, indented by two spaces and without a line break at the end. It also holds two
// keys that full_job leaves at their defaults: "resumableHere" as false and "retryAt" as null.
constexpr std::string_view kFullJobFile = R"([
  {
    "id": 7,
    "ticket": {
      "host": "files.example.com",
      "webPort": 8443,
      "direction": "upload",
      "remotePath": "in/box",
      "fileName": "box",
      "size": 1000,
      "folder": true,
      "rootName": "box",
      "startBy": 1700000000,
      "set": false,
      "fileCount": 2,
      "resumeHours": 24
    },
    "local": "/home/u/Pictures",
    "state": "failed",
    "done": 500,
    "rateBps": 1500000.0,
    "phase": "Verifying",
    "step": {
      "kind": "compare",
      "done": 1,
      "total": 2
    },
    "verified": false,
    "reused": 10,
    "message": "It \"failed\".",
    "details": "line\nbreak",
    "startedAt": 1700000001,
    "finishedAt": 1700000002,
    "items": [
      "/home/u/Pictures/a",
      "/home/u/Pictures/b.jpg"
    ],
    "files": [
      {
        "path": "a/x.png",
        "size": 400
      },
      {
        "path": "b.jpg",
        "size": 600
      }
    ],
    "fileCount": 2,
    "leadBytes": 64,
    "needsNewLink": true,
    "resumableHere": false,
    "again": "https://files.example.com:8443/t/1?x=1",
    "retryAt": null,
    "waitingForLink": true,
    "receive": {
      "send": {
        "submissionId": "",
        "name": "",
        "message": "",
        "ownerName": "",
        "branding": {
          "companyName": "",
          "accent": "",
          "logo": "",
          "logoDark": ""
        },
        "showBadge": false,
        "senderEmail": "",
        "senderName": "",
        "maxBytesPerSubmission": null,
        "maxFiles": null,
        "allowedTypes": [],
        "roomLeft": null,
        "expiresAt": null,
        "limits": "",
        "scanning": false
      },
      "stage": "done",
      "problems": [],
      "receipt": null,
      "origin": "https://p.example"
    },
    "clashes": [
      {
        "path": "a/x.png",
        "localBytes": 3,
        "localModified": 5,
        "remoteBytes": 4,
        "remoteModified": "2024-01-01",
        "checksumUnavailable": "disabled"
      }
    ],
    "same": [
      "s"
    ],
    "keep": [
      "k"
    ],
    "replace": [
      "r"
    ],
    "later": [
      "l"
    ],
    "firstDone": true,
    "notAllowed": [
      "n"
    ],
    "comparing": true,
    "lanes": 4,
    "lanesRunning": 3,
    "lanesFrom": "card",
    "lanesWhy": "new",
    "lanesPending": true,
    "route": "udp",
    "checking": true,
    "httpsBeside": 2,
    "carriedBps": 900,
    "movedSecs": 0.25,
    "movedBytes": 800,
    "blockedBy": "server"
  }
])";

TEST(JobsFile, WritesEveryFieldInOrderAndNothingOfMemory) {
    std::vector<Job> jobs{full_job()};
    auto text = write_jobs_json(jobs);
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(*text, kFullJobFile);
    // An empty list is written without any line break or indent.
    EXPECT_EQ(write_jobs_json(std::vector<Job>{}).value(), "[]");
}

TEST(JobsFile, RoundTripKeepsTheReadFieldsAndResetsTheLiveOnes) {
    auto back = read_jobs_json(kFullJobFile);
    ASSERT_TRUE(back) << back.error().to_string();
    ASSERT_EQ(back->size(), 1u);
    const Job& j = back->front();
    Job expected = full_job();
    // The 14 live fields start over; memory-only fields are gone.
    expected.rate_bps = 0;
    expected.phase.clear();
    expected.step.reset();
    expected.waiting_for_link = false;
    expected.comparing = false;
    expected.lanes_running = 0;
    expected.lanes_from.clear();
    expected.lanes_why.clear();
    expected.lanes_pending = false;
    expected.route.clear();
    expected.checking = false;
    expected.https_beside = 0;
    // These four never were in the text, so the reader has nothing to restore them from.
    expected.ticket_text.reset();
    expected.portal_link.reset();
    expected.restart_for_lanes = false;
    expected.continuing = false;
    // Writing both gives the same bytes only when every field agrees.
    EXPECT_EQ(write_jobs_json(std::vector<Job>{j}).value(),
              write_jobs_json(std::vector<Job>{expected}).value());
    // The comparison of written text cannot show a leftover ticket, because the writer leaves it
    // out. It has to be checked directly.
    EXPECT_FALSE(j.ticket_text);
    EXPECT_EQ(j.rate_bps, 0);
    EXPECT_EQ(j.again, expected.again);

    // Unlike "retryAt", which is written as null, an unset "again" drops its key altogether. A
    // missing key must then read back as unset.
    Job without_again = full_job();
    without_again.again.reset();
    auto text = write_jobs_json(std::vector<Job>{without_again}).value();
    EXPECT_EQ(text.find("\"again\""), std::string::npos);
    EXPECT_FALSE(read_jobs_json(text).value().front().again);
}

// The object is left open on purpose: list_of adds more keys and then the closing brace.
constexpr std::string_view kMinimalJob =
    R"({"id":1,"ticket":{"host":"h","direction":"download","remotePath":"f","fileName":"f","size":1},)"
    R"("local":"/d","state":"done","done":0,"startedAt":5)";

// A tail that is not empty has to bring its own leading comma.
std::string list_of(std::string_view job_tail) {
    return "[" + std::string(kMinimalJob) + std::string(job_tail) + "}]";
}

TEST(JobsFile, ReaderTable) {
    const std::string ticket =
        R"({"host":"h","direction":"download","remotePath":"f","fileName":"f","size":1})";
    // A job may also be an array of values in key order, with the live fields left out: id,
    // ticket, local, state, done, verified, reused, message, details, startedAt. These ten stop
    // just before finishedAt and are refused. An eleventh value makes the job readable, and the
    // fields after it take their defaults. The longest row fills all thirty places up to blockedBy
    // and adds one value too many.
    const std::string ten = "[1," + ticket + R"(,"/d","paused",0,null,0,null,null,5)";
    struct Case {
        std::string name;
        std::string text;
        bool reads;
    };
    // A live key is skipped without a look at its value, so "rateBps" may hold text. A key that is
    // read is strict: "lanes" may not come twice or be 300, and null is refused where the field is
    // not optional. State names must match in case, but may also be an object with the name as key
    // and null as value. One bad job fails the whole list, so no job is dropped silently.
    const Case cases[] = {
        {"minimal", list_of(""), true},
        {"empty with space", " \t\r\n[ ]\n", true},
        {"unknown key", list_of(R"(,"extra":{"a":[1]})"), true},
        {"live key of wrong type is skipped", list_of(R"(,"rateBps":"fast")"), true},
        {"lanes twice", list_of(R"(,"lanes":1,"lanes":2)"), false},
        {"lanes 300", list_of(R"(,"lanes":300)"), false},
        {"state as object with null",
         R"([{"id":1,"ticket":)" + ticket +
             R"(,"local":"/d","state":{"paused":null},"done":0,"startedAt":5}])",
         true},
        {"state capitalised",
         R"([{"id":1,"ticket":)" + ticket +
             R"(,"local":"/d","state":"Paused","done":0,"startedAt":5}])",
         false},
        {"missing startedAt",
         R"([{"id":1,"ticket":)" + ticket + R"(,"local":"/d","state":"done","done":0}])", false},
        {"null where not optional", list_of(R"(,"reused":null)"), false},
        {"ten values", "[" + ten + "]]", false},
        {"eleven values", "[" + ten + ",null]]", true},
        {"thirty-one values",
         "[" + ten + R"(,null,[],[],0,0,false,null,null,[],[],[],[],[],false,[],0,0,0,0,"",1]])",
         false},
        {"trailing text", list_of("") + "x", false},
        {"byte-order mark", "\xEF\xBB\xBF" + list_of(""), false},
        {"not an array", "{}", false},
        {"one bad among good",
         "[" + std::string(kMinimalJob) + "}," + std::string(kMinimalJob) + R"(,"done":-1}])",
         false},
    };
    for (const auto& c : cases) {
        auto r = read_jobs_json(c.text);
        EXPECT_EQ(r.has_value(), c.reads) << c.name << ": " << (r ? "" : r.error().to_string());
    }
    auto eleven = read_jobs_json("[" + ten + ",null]]").value();
    EXPECT_EQ(eleven.front().state, JobState::Paused);
    // The array ended before the items, so they have their default, an empty list.
    EXPECT_TRUE(eleven.front().items.empty());
}

TEST(JobsFile, PathThatIsNotUtf8FailsTheWholeWrite) {
    Job bad = full_job();
    bad.local = std::string("/home/\xED\xA0\x80");  // an unpaired surrogate in UTF-8 form
    // The good job comes first, yet the result is an error and no partial list.
    auto r = write_jobs_json(std::vector<Job>{full_job(), bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "path contains invalid UTF-8 characters");
    Job bad_item = full_job();
    // The byte FF never occurs in UTF-8. The chosen paths are checked as well as the local folder.
    bad_item.items.push_back(std::string("\xFF"));
    EXPECT_FALSE(write_jobs_json(std::vector<Job>{bad_item}));
}

TEST(JobRef, ChangesNeverReachACopyAlreadyShared) {
    JobRef ref(full_job());
    auto published = ref.share();
    // The record is still held by "published", so edit() has to make a copy before the change.
    ref.edit().done = 1;
    EXPECT_EQ(published->done, 500u);
    EXPECT_EQ(ref->done, 1u);
    // The address shows whether edit() made a copy. After the first change ref holds its record
    // alone, so the next change must leave the address as it is.
    const Job* before = &*ref;
    ref.edit().done = 2;  // no copy is shared now: changed in place
    EXPECT_EQ(&*ref, before);
    // A change copies the job but shares its planned files with the copy.
    ASSERT_FALSE(published->files.empty());
    // Comparing addresses proves that the list itself is shared; equal contents would not.
    EXPECT_EQ(&ref->files.list(), &published->files.list());
    // The portal send's state is the job's own: a copy never shares it.
    ASSERT_TRUE(published->receive);
    // Sharing again makes the next edit copy once more. If the copy only pointed to the same send
    // state, "failed" would show up in "again" too.
    auto again = ref.share();
    ref.edit().receive->stage = "failed";
    EXPECT_EQ(again->receive->stage, "done");
    EXPECT_EQ(ref->receive->stage, "failed");
    // Dropping the send state from ref must leave the one in the published record in place.
    ref.edit().receive.reset();
    EXPECT_TRUE(published->receive);
}

}  // namespace
}  // namespace vantoro::desktop
