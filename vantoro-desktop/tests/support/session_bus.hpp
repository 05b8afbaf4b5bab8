#pragma once
// A session bus of the test's own that ends with it. It starts no services:
// activated ones (the accessibility bus and its registry) would be started
// detached from the test with the test runner's environment, outlive it, and
// be shared by every window test running at the same time through one
// socket in the user's cache folder.

#include <filesystem>
#include <fstream>
#include <string>

#include "support/line_daemon.hpp"

namespace vantoro::desktop::testing {

class SessionBus {
  public:
    // Starts dbus-daemon with its socket in `folder`; the address is empty
    // when it could not start.
    explicit SessionBus(const std::filesystem::path& folder)
        : daemon_({"dbus-daemon", "--config-file=" + write_config(folder).string(), "--nofork",
                   "--nopidfile", "--print-address=3"},
                  false) {}

    const std::string& address() const { return daemon_.line(); }

  private:
    static std::filesystem::path write_config(const std::filesystem::path& folder) {
        const auto config = folder / "session.conf";
        std::filesystem::create_directories(folder / "services");
        std::ofstream(config) << "<busconfig>\n"
                                 "  <type>session</type>\n"
                                 "  <listen>unix:tmpdir="
                              << folder.string()
                              << "</listen>\n"
                                 "  <auth>EXTERNAL</auth>\n"
                                 "  <servicedir>"
                              << (folder / "services").string()
                              << "</servicedir>\n"
                                 "  <policy context=\"default\">\n"
                                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                 "    <allow eavesdrop=\"true\"/>\n"
                                 "    <allow own=\"*\"/>\n"
                                 "  </policy>\n"
                                 "</busconfig>\n";
        return config;
    }

    LineDaemon daemon_;
};

}  // namespace vantoro::desktop::testing
