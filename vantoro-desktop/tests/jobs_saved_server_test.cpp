/*
 * Checks the list of saved servers: how a typed name becomes a stored host, how entries are
 * changed and removed, which runs count as a measurement and when one replaces the stored figures.
 * Most tests work on a plain list of their own and need no state. The last one goes through a
 * loaded state and reads the saved files back, to see that the settings and the jobs they held
 * back change together. Hosts are compared without regard to case throughout.
 */
#include <gtest/gtest.h>

#include "vantoro/desktop/records/saved_server.hpp"

namespace vantoro::desktop {
namespace {

TEST(SavedServers, FormHostAndTransportTable) {
    struct Case {
        std::string host;
        std::string transport;
        std::string result;  // the stored host, or the refusal
    };
    // Outer spaces, scheme, path, query and fragment are cut off and the case is lowered, but the
    // port stays. The transport is checked before the host: "bad host" with "UDP" gets the
    // transport's refusal. Transport names must be in lower case.
    const Case cases[] = {
        {"  HTTPS://Files.Example.com:8443/path?q#f ", "udp", "files.example.com:8443"},
        {"[::1]:9", "auto", "[::1]:9"},
        {"files example", "udp", std::string(kTypeServerName)},
        {"files_example", "udp", std::string(kTypeServerName)},
        {"fïles", "udp", std::string(kTypeServerName)},
        {"https://", "udp", std::string(kTypeServerName)},
        {"   ", "udp", std::string(kTypeServerName)},
        {"bad host", "UDP", std::string(kChooseTransport)},
        {"h", "quic", std::string(kChooseTransport)},
    };
    for (const auto& c : cases) {
        std::vector<ServerSettings> list;
        auto r = apply_saved_server(list, c.host, c.transport, 1, false, 99);
        if (r) {
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0].host, c.result) << c.host;
        } else {
            EXPECT_EQ(r.error(), c.result) << c.host;
            // A refusal must not leave a half-made entry behind.
            EXPECT_TRUE(list.empty());
        }
    }
    EXPECT_EQ(kTypeServerName, "Type the server's name, such as nas.example.com.");
}

TEST(SavedServers, ChangingAnEntryKeepsItsHostAndMeasurement) {
    std::vector<ServerSettings> list{{"Files.Example.com", Transport::Udp, 2, true, 500, 3, 10},
                                     {"files.example.COM", Transport::Tcp, 0, false, 0, 0, 0}};
    // Both entries match, and the first one is changed. It keeps its spelling and its figures 500,
    // 3 and 10, so the 99 is used for new entries only. The 200 lanes are cut to the limit of 16.
    ASSERT_TRUE(apply_saved_server(list, "files.example.com", "https", 200, false, 99));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0],
              (ServerSettings{"Files.Example.com", Transport::Https, 16, false, 500, 3, 10}));
    ASSERT_TRUE(apply_saved_server(list, "new.example", "tcp", 0, true, 99));
    EXPECT_EQ(list.back(), (ServerSettings{"new.example", Transport::Tcp, 0, true, 0, 0, 99}));
    // Removal does not trim the name as the form does, so the leading space matches nothing. The
    // next call removes both spellings, which takes the list from 3 to 1.
    remove_saved_servers(list, " files.example.com");
    EXPECT_EQ(list.size(), 3u);
    remove_saved_servers(list, "FILES.EXAMPLE.COM");
    EXPECT_EQ(list.size(), 1u);
}

TEST(SavedServers, WhichRunsAreMeasured) {
    constexpr uint64_t mib64 = 64ull << 20;
    struct Case {
        const char* name;
        bool ok;
        const char* route;
        bool automatic;
        uint64_t bytes, resumed;
        double seconds;
        bool measured;
    };
    // Only the bytes this run moved count, which is bytes less resumed. The first case comes to
    // exactly 64 MiB, the second to one byte less. In the last, 5 less 10 must not wrap around to
    // a huge unsigned number and pass the limit.
    const Case cases[] = {
        {"exactly 64 MiB moved", true, "udp", true, mib64 + 10, 10, 1.0, true},
        {"one byte less", true, "udp", true, mib64 + 9, 10, 1.0, false},
        {"transport fixed", true, "tcp", false, mib64, 0, 1.0, false},
        {"no route", true, "", true, mib64, 0, 1.0, false},
        {"failed", false, "https", true, mib64, 0, 1.0, false},
        {"no time", true, "https", true, mib64, 0, 0.0, false},
        {"resumed more than sent", true, "udp", true, 5, 10, 1.0, false},
    };
    for (const auto& c : cases) {
        auto m = measure_server_run(c.ok, c.route, c.automatic, c.bytes, c.resumed, c.seconds, 4,
                                    "settings", 77);
        EXPECT_EQ(m.has_value(), c.measured) << c.name;
    }
    auto m = measure_server_run(true, "tcp", true, mib64, 0, 2.0, 4, "card", 77).value();
    // The rate is in bits per second: 67108864 bytes × 8 / 2 seconds = 268435456.
    EXPECT_EQ(m.best_bps, mib64 * 8 / 2);
    EXPECT_EQ(m.lanes, 4);
    // The lane count is kept when it came from "card" but stored as 0 when it was "auto".
    EXPECT_EQ(measure_server_run(true, "tcp", true, mib64, 0, 2.0, 4, "auto", 77)->lanes, 0);
    // This rate is beyond even the range of a double, so it must be capped at the largest 64-bit
    // value before it is converted.
    EXPECT_EQ(measure_server_run(true, "tcp", true, ~0ull, 0, 1e-300, 4, "auto", 77)->best_bps,
              ~0ull);
}

TEST(SavedServers, RecordingAMeasurement) {
    ServerMeasurement m{Transport::Udp, 1000, 0, 4, 50};
    std::vector<ServerSettings> list;
    // An unknown host gets a new entry, in lower case and with automatic updates on.
    EXPECT_TRUE(record_server_measurement(list, "Files.Example", m));
    EXPECT_EQ(list.at(0), (ServerSettings{"files.example", Transport::Udp, 0, true, 1000, 4, 50}));

    auto lower = m;
    lower.best_bps = 999;
    lower.saved_at = 60;
    // On the same transport a slower run is refused, while an equal one is accepted and renews the
    // time, here to 70.
    EXPECT_FALSE(record_server_measurement(list, "files.example", lower));
    auto equal = m;
    equal.saved_at = 70;
    EXPECT_TRUE(record_server_measurement(list, "files.example", equal));
    EXPECT_EQ(list[0].saved_at, 70u);
    auto other = lower;
    other.transport = Transport::Tcp;
    // A different transport replaces the entry although it is slower (999 against 1000) and its
    // time is older (60 against 70).
    EXPECT_TRUE(record_server_measurement(list, "files.example", other));
    EXPECT_EQ(list[0].transport, Transport::Tcp);

    list[0].auto_update = false;
    // With automatic updates off the entry is frozen. This measurement would otherwise be
    // accepted, as it is faster and on another transport.
    EXPECT_FALSE(record_server_measurement(list, "files.example", m));
    EXPECT_EQ(list.size(), 1u);
}

}  // namespace
}  // namespace vantoro::desktop

#include "jobs_fixture.hpp"
#include "vantoro/desktop/jobs/server_commands.hpp"

namespace vantoro::desktop {
namespace {

TEST(ServerCommands, UseAutomaticClearsWhatHeldTheJobBack) {
    auto folder = testing::scratch_folder();
    auto state = load_state(Store{folder, nullptr}, "/bin/true", "/dl", {});
    {
        auto lock = state->lock();
        lock->settings.transport = Transport::Tcp;
        Job a = testing::make_job(1, JobState::Failed);
        // Names the place that holds the job back: the general settings here, the entry for the
        // job's own host in the next job. The third job has neither.
        a.blocked_by = "settings";
        Job b = testing::make_job(2, JobState::Failed);
        b.blocked_by = "server";
        b.ticket.host = "Files.Example.com";
        lock->jobs.emplace_back(std::move(a));
        lock->jobs.emplace_back(std::move(b));
        lock->jobs.emplace_back(testing::make_job(3, JobState::Failed));
    }
    // Saved in lower case while the second job's ticket has capitals, so the reset must find the
    // entry without regard to case.
    ASSERT_TRUE(save_server(*state, "files.example.com", "udp", 2, false));
    ASSERT_TRUE(reset_server_transport(*state, 1));
    ASSERT_TRUE(reset_server_transport(*state, 2));
    // Two different refusals: job 3 is in the list but nothing holds it back, and job 9 is not in
    // the list.
    EXPECT_EQ(reset_server_transport(*state, 3).error(), kNothingHoldsBack);
    EXPECT_EQ(reset_server_transport(*state, 9).error(), kJobNotInList);
    // Read back from disk, because a reset has to save both the settings and the jobs. Only the
    // transport returns to automatic; the server keeps its 2 lanes.
    auto saved = read_settings_json(testing::file_text(folder / "settings.json")).value();
    EXPECT_EQ(saved.transport, Transport::Auto);
    EXPECT_EQ(saved.servers.at(0).transport, Transport::Auto);
    EXPECT_EQ(saved.servers.at(0).lanes, 2);
    auto jobs = read_jobs_json(testing::file_text(folder / "transfers.json")).value();
    EXPECT_EQ(jobs.at(0).blocked_by, "");
    EXPECT_EQ(jobs.at(1).blocked_by, "");
    remove_server(*state, "FILES.EXAMPLE.COM");
    EXPECT_TRUE(state->lock()->settings.servers.empty());
}

}  // namespace
}  // namespace vantoro::desktop
