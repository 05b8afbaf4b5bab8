/*
 * Compares published state with fixed JSON text and field values. Usually a state is loaded from a
 * default Store, changed under its lock and the lock let go; publish_state then turns it into a
 * Snapshot and text_of writes that out. The golden texts hold the whole document, so a renamed,
 * moved or added field breaks them. The tables check values derived for the page: whether a job
 * can be resumed, which host to retry at, and where its lanes come from.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "jobs_fixture.hpp"
#include "vantoro/desktop/jobs/pump.hpp"

namespace vantoro::desktop {
namespace {

using testing::make_job;

// A failed write marks the test as failed with the writer's error but does not stop it, so the
// caller still gets whatever text there is.
std::string text_of(const Snapshot& snap) {
    std::string out;
    auto r = write_snapshot(snap, out);
    EXPECT_TRUE(r) << r.error().to_string();
    return out;
}

TEST(Snapshot, EmptyStateGolden) {
    auto state = load_state(Store{}, "/bin/true", "/home/u/Downloads", {});
    // Zero is below the published range: the text below has "parallel":1, and the 12 further down
    // comes out as 8.
    state->lock()->settings.parallel = 0;
    EXPECT_EQ(text_of(publish_state(*state)),
              R"({"jobs":[],"offers":[],"settings":{"downloadDir":"/home/u/Downloads",)"
              R"("speedLimitMbps":0,"lanes":0,)"
              R"("laneRule":{"most":16,"newPath":4,"streams":8,"bitsPerLane":3000000000},)"
              R"("transport":"auto","welcomed":false,)"
              R"("ifExists":"ask","startMode":"queue","parallel":1,"betaUpdates":false,)"
              R"("trusted":[],"rememberServers":true,"servers":[]},"notice":null,"update":null})");
    state->lock()->settings.parallel = 12;
    state->lock()->settings.download_dir = "/data";
    auto snap = publish_state(*state);
    EXPECT_EQ(snap.settings.parallel, 8);
    EXPECT_EQ(snap.settings.download_dir, "/data");
    // The limit is applied to the published copy only; the live setting keeps what was entered.
    EXPECT_EQ(state->lock()->settings.parallel, 12);
}

TEST(Snapshot, JobGoldenWithPublishedFields) {
    auto state = load_state(Store{}, "/bin/true", "/dl", {});
    {
        auto lock = state->lock();
        Job j = make_job(3, JobState::Paused);
        // JSON has no form for NaN or infinity, so these two must come out as null in rateBps and
        // movedSecs.
        j.rate_bps = NAN;
        j.moved_secs = INFINITY;
        // The port belongs to the derived retryAt: this link gives files.example.com:8443, without
        // scheme, path or query.
        j.again = "https://files.example.com:8443/get/x?y=1";
        lock->jobs.emplace_back(std::move(j));
        lock->notice = "A \"link\" failed.";
    }
    auto text = text_of(publish_state(*state));
    EXPECT_EQ(
        text,
        R"({"jobs":[{"id":3,"ticket":{"host":"files.example.com","direction":"download",)"
        R"("remotePath":"f3","fileName":"f3","size":0,"folder":false,"rootName":"","startBy":0,)"
        R"("set":false,"fileCount":0,"resumeHours":0},"local":"/tmp","state":"paused","done":0,)"
        R"("rateBps":null,"phase":"","step":null,"verified":null,"reused":0,"message":null,)"
        R"("details":null,"startedAt":100,"finishedAt":null,"items":[],"files":[],"fileCount":0,)"
        R"("leadBytes":0,"needsNewLink":false,"resumableHere":true,)"
        R"("again":"https://files.example.com:8443/get/x?y=1","retryAt":"files.example.com:8443",)"
        R"("waitingForLink":false,"receive":null,"clashes":[],"same":[],"keep":[],"replace":[],)"
        R"("later":[],"firstDone":false,"notAllowed":[],"comparing":false,"lanes":0,)"
        R"("lanesRunning":0,"lanesFrom":"","lanesWhy":"","lanesPending":false,"route":"",)"
        R"("checking":false,"httpsBeside":0,"carriedBps":0,"movedSecs":null,"movedBytes":0,)"
        R"("blockedBy":""}],"offers":[],"settings":{"downloadDir":"/dl","speedLimitMbps":0,)"
        R"("lanes":0,"laneRule":{"most":16,"newPath":4,"streams":8,"bitsPerLane":3000000000},)"
        R"("transport":"auto","welcomed":false,"ifExists":"ask","startMode":"queue",)"
        R"("parallel":3,"betaUpdates":false,"trusted":[],"rememberServers":true,"servers":[]},)"
        R"("notice":"A \"link\" failed.","update":null})");
    // The live record keeps false and null.
    EXPECT_FALSE(published_fields(make_job(1, JobState::Running)).resumable_here);
}

TEST(Snapshot, PublishedFieldsTable) {
    struct Case {
        const char* name;
        JobState state;
        bool ticket;
        bool needs_new_link;
        std::optional<std::string> again, portal;
        bool resumable;
        std::optional<std::string> retry_at;
    };
    // Resuming needs a ticket, no call for a new link, and a job that is queued, paused or failed.
    // The retry host comes from again first and from the portal link otherwise: "a?b" beside "c"
    // gives "a". A scheme is optional, and the host ends at the first slash or question mark.
    const Case cases[] = {
        {"queued", JobState::Queued, true, false, {}, {}, true, {}},
        {"failed",
         JobState::Failed,
         true,
         false,
         "files.example.com/get",
         {},
         true,
         "files.example.com"},
        {"running", JobState::Running, true, false, "https:///x", {}, false, ""},
        {"done", JobState::Done, true, false, {}, "https://p.example/r/1#a", false, "p.example"},
        {"cancelled", JobState::Cancelled, true, false, {}, {}, false, {}},
        {"no ticket", JobState::Paused, false, false, {}, {}, false, {}},
        {"needs a new link", JobState::Paused, true, true, "a?b", "c", false, "a"},
    };
    for (const auto& c : cases) {
        Job j = make_job(1, c.state, 1, c.ticket);
        j.needs_new_link = c.needs_new_link;
        j.again = c.again;
        j.portal_link = c.portal;
        auto f = published_fields(j);
        EXPECT_EQ(f.resumable_here, c.resumable) << c.name;
        EXPECT_EQ(f.retry_at, c.retry_at) << c.name;
    }
}

TEST(Snapshot, RunningJobCarriesWhereItsLanesComeFrom) {
    struct Case {
        const char* name;
        JobState state;
        uint8_t job_lanes, server_lanes, settings_lanes;
        const char* run_from;  // what the run's start said
        const char* from;      // what the page is told
    };
    // The first count that is not zero wins, in the order job, server, settings; three zeros mean
    // auto. A source already recorded by the run is kept even where the job's own 3 lanes would
    // give card, and a paused job gets no source.
    const Case cases[] = {
        {"the card first", JobState::Running, 3, 5, 8, "", "card"},
        {"then the server", JobState::Running, 0, 5, 8, "", "server"},
        {"then the settings", JobState::Running, 0, 0, 8, "", "settings"},
        {"else automatic", JobState::Running, 0, 0, 0, "", "auto"},
        {"the run's own answer stands", JobState::Running, 3, 0, 0, "settings", "settings"},
        {"only a running job", JobState::Paused, 3, 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        auto state = load_state(Store{}, "/bin/true", "/dl", {});
        {
            auto lock = state->lock();
            Job j = make_job(1, c.state);
            j.lanes = c.job_lanes;
            j.lanes_from = c.run_from;
            lock->settings.lanes = c.settings_lanes;
            // The job's host is files.example.com in small letters, so the server case also needs
            // host names to match whatever their case.
            lock->settings.servers = {ServerSettings{"FILES.example.com", Transport::Auto,
                                                     c.server_lanes, false, 0, 0, 0}};
            lock->jobs.emplace_back(std::move(j));
        }
        const std::string text = text_of(publish_state(*state));
        // With the closing quote in the searched text, an empty source matches only an empty value
        // and not the start of another one.
        EXPECT_NE(text.find(std::string(R"("lanesFrom":")") + c.from + '"'), std::string::npos)
            << c.name;
    }
}

TEST(Snapshot, PathThatIsNotUtf8FailsTheSnapshot) {
    // The byte FF cannot occur in UTF-8. Publishing puts the replacement character U+FFFD, the
    // bytes EF BF BD, in its place.
    auto state = load_state(Store{}, "/bin/true", std::string("/dl\xFF"), {});
    auto snap = publish_state(*state);
    EXPECT_EQ(snap.settings.download_dir, "/dl\xEF\xBF\xBD");  // shown, not refused
    // Added after publishing, this path misses that replacement, so the writer meets the raw
    // bytes: C3 starts a two-byte character whose second byte is missing.
    LinkOffer offer;
    offer.local = std::string("/x\xC3");
    snap.offers.push_back(offer);
    std::string out;
    auto r = write_snapshot(snap, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace vantoro::desktop
