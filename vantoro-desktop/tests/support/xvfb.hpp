#pragma once
// An X server of the test's own on a display number it picks itself, so
// tests that run at the same time never share one.

#include <string>

#include "support/line_daemon.hpp"

namespace vantoro::desktop::testing {

class Xvfb {
  public:
    // Starts Xvfb and waits until it names its display; empty when it could
    // not (the server fails when the pipe closes before its line is whole).
    Xvfb()
        : server_({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                  true) {
        if (!server_.line().empty()) display_ = ":" + server_.line();
    }

    const std::string& display() const { return display_; }

  private:
    LineDaemon server_;
    std::string display_;
};

}  // namespace vantoro::desktop::testing
