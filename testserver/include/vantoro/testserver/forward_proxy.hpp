#pragma once
// A real forwarding proxy on loopback (tinyproxy) that allows CONNECT to one
// port only, for tests of the proxy variables.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "vantoro/testserver/process.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::testserver {

class ForwardProxy {
  public:
    // Starts tinyproxy with its configuration and log in `folder`.
    static Result<std::unique_ptr<ForwardProxy>> start(uint16_t connect_port,
                                                       const std::filesystem::path& folder);
    ~ForwardProxy() = default;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>", as the proxy variables take it.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // What the proxy logged so far.
    std::string log() const;

  private:
    ForwardProxy(ChildProcess child, uint16_t port, std::filesystem::path log)
        : child_(std::move(child)), port_(port), log_(std::move(log)) {}
    ChildProcess child_;
    uint16_t port_;
    std::filesystem::path log_;
};

}  // namespace vantoro::testserver
