/*
 * Pins the JSON form of the settings file in both directions. The writer is compared with exact
 * text, and the reader is tried on its own output, on partial records and on malformed ones.
 * Missing top-level keys take their defaults, while a wrong type, a repeated key or stray text
 * makes the whole read fail.
 */
#include <gtest/gtest.h>

#include "vantoro/desktop/records/settings.hpp"

namespace vantoro::desktop {
namespace {

// Compared byte for byte, so key order, two-space indents, "[]" for empty lists and the lack of a
// final line break are all part of the format.
constexpr std::string_view kDefaults = R"({
  "downloadDir": null,
  "speedLimitMbps": 0,
  "lanes": 0,
  "transport": "auto",
  "knownHosts": [],
  "welcomed": false,
  "ifExists": "ask",
  "startMode": "queue",
  "parallel": 3,
  "betaUpdates": false,
  "updateNoticeDay": 0,
  "rememberServers": true,
  "servers": []
})";

TEST(SettingsFile, DefaultsAreWrittenWithAllThirteenKeys) {
    EXPECT_EQ(write_settings_json(Settings{}).value(), kDefaults);
    EXPECT_EQ(read_settings_json(kDefaults).value(), Settings{});
    EXPECT_EQ(read_settings_json("{}").value(), Settings{});
}

TEST(SettingsFile, ValuesAndServersRoundTrip) {
    Settings s;
    s.download_dir = "/home/u/Down loads";
    s.known_hosts = {"a.example", "b.example"};
    // Above the limit of 8 on purpose: the value must come back as 12, because neither writer nor
    // reader applies clamp_parallel.
    s.parallel = 12;
    s.transport = Transport::Https;
    s.if_exists = IfExists::Compare;
    s.start_mode = StartMode::Now;
    s.update_notice_day = 20000;
    s.servers = {ServerSettings{"h.example", Transport::Udp, 4, true, 5, 6, 7}};
    auto text = write_settings_json(s).value();
    EXPECT_NE(text.find("  \"servers\": [\n    {\n      \"host\": \"h.example\",\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(read_settings_json(text).value(), s);
    EXPECT_EQ(clamp_parallel(0), 1);
    EXPECT_EQ(clamp_parallel(12), 8);
}

TEST(SettingsFile, ReaderTable) {
    struct Case {
        std::string text;
        bool reads;
    };
    // Unknown keys are skipped, but types are strict: 1.0 is no integer, null is no bool, and
    // transport names must match in case. In an array, [null,5] sets downloadDir and
    // speedLimitMbps. A server needs its first four values, so three fail and four read. A byte
    // order mark is refused, while spaces around the object are accepted.
    const Case cases[] = {
        {R"({"lanes":4,"unknown":[1,2]})", true},
        {R"( {"welcomed":true} )", true},
        {R"([null,5])", true},  // values in key order, the rest defaulted
        {R"({"parallel":300})", false},
        {R"({"transport":"UDP"})", false},
        {R"({"lanes":1,"lanes":1})", false},
        {R"({"speedLimitMbps":1.0})", false},
        {R"({"welcomed":null})", false},
        {R"({"servers":[{"host":"h","transport":"tcp","lanes":1}]})", false},
        {R"({"servers":[["h","tcp",1,true]]})", true},
        {"\xEF\xBB\xBF{}", false},
        {"{} x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_settings_json(c.text).has_value(), c.reads) << c.text;
    auto partial = read_settings_json(R"({"lanes":4})").value();
    EXPECT_EQ(partial.lanes, 4);
    EXPECT_EQ(partial.parallel, 3);
    auto server = read_settings_json(R"({"servers":[["h","tcp",1,true]]})").value().servers.at(0);
    // The three values left out at the end become 0.
    EXPECT_EQ(server, (ServerSettings{"h", Transport::Tcp, 1, true, 0, 0, 0}));
}

}  // namespace
}  // namespace vantoro::desktop
