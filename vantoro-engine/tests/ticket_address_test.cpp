/*
 * Table tests for reading a host and port out of address text and for building an https base URL
 * from the same kind of input. The first table fixes which port wins and which texts stay whole as
 * the host. The second runs each row through both URL builders, so the ticket and the link form
 * must agree.
 */
#include <gtest/gtest.h>

#include "vantoro/engine/ticket/address.hpp"

namespace vantoro::engine {
namespace {

struct SplitCase {
    const char* text;
    // 0 and 443 both give way to a port in the text: "srv:9000" yields 9000 with either, but 8443
    // with 8443.
    uint16_t default_port;
    // Brackets stay and outer spaces go; a suffix that is no valid port remains part of the host.
    const char* host;
    uint16_t port;
};

TEST(SplitHostPort, Table) {
    // A suffix counts as a port only if it is ASCII digits worth 1 to 65535, leading zeros
    // allowed: "host:65535" splits, "host:65536" stays whole and gets 443.
    const SplitCase cases[] = {
        {"srv", 0, "srv", 443},
        {"srv", 443, "srv", 443},
        {"srv", 8443, "srv", 8443},
        {"srv:9000", 0, "srv", 9000},
        {"srv:9000", 443, "srv", 9000},
        {"srv:9000", 8443, "srv", 8443},  // a chosen port wins over the text
        {" [2001:db8::5]:9443 ", 0, "[2001:db8::5]", 9443},
        {"[2001:db8::5]", 0, "[2001:db8::5]", 443},
        {"[2001:db8::5]", 7000, "[2001:db8::5]", 7000},
        {"2001:db8::5", 0, "2001:db8::5", 443},  // bare IPv6: no port taken from it
        {"fe80::1", 0, "fe80::1", 443},
        {"host:0", 0, "host:0", 443},
        {"host:", 0, "host:", 443},
        {"host:65536", 0, "host:65536", 443},
        {"host:65535", 0, "host", 65535},
        {"host:+80", 0, "host:+80", 443},
        {"host: 80", 0, "host: 80", 443},
        {"host:00080", 0, "host", 80},
        {"host:8\xd9\xa0", 0, "host:8\xd9\xa0", 443},  // Arabic-Indic zero is no ASCII digit
        {":80", 0, ":80", 443},                        // a colon in front names no host
        {"", 0, "", 443},
        {"", 8443, "", 8443},
        {"[2001:db8::5]x", 0, "[2001:db8::5]x", 443},
        {"[2001:db8::5", 0, "[2001:db8::5", 443},
        {"[2001:db8::5]:0", 0, "[2001:db8::5]:0", 443},
        {"[]", 0, "[]", 443},
        {"[]:80", 0, "[]", 80},
        {"\xc2\xa0srv:81\xe3\x80\x80", 0, "srv", 81},  // non-breaking and ideographic spaces
    };
    for (const auto& c : cases) {
        const HostPort hp = split_host_port(c.text, c.default_port);
        // The message repeats both inputs because all rows share this line.
        EXPECT_EQ(hp.host, c.host) << "text '" << c.text << "' default " << c.default_port;
        EXPECT_EQ(hp.port, c.port) << "text '" << c.text << "' default " << c.default_port;
    }
}

TEST(HttpsBaseUrl, PortRule) {
    struct Case {
        const char* h;
        uint16_t w;
        const char* url;
    };
    const Case cases[] = {
        {"srv", 0, "https://srv"},
        {"srv", 443, "https://srv"},
        {"srv", 8443, "https://srv:8443"},
        {"srv:443", 0, "https://srv"},
        {"srv:9443", 0, "https://srv:9443"},
        {"srv:9443", 8443, "https://srv:8443"},
        {"[::1]:9443", 0, "https://[::1]:9443"},
        {"::1", 8443, "https://::1:8443"},  // a bare IPv6 host is written as it came
        {"", 0, "https://"},
    };
    for (const auto& c : cases) {
        Ticket t;
        t.h = c.h;
        t.w = c.w;
        EXPECT_EQ(https_base_url(t), c.url) << c.h << " w " << c.w;
        EXPECT_EQ(link_https_base_url(c.h, c.w), c.url) << c.h << " w " << c.w;
    }
}

}  // namespace
}  // namespace vantoro::engine
