/*
 * Runs tinyproxy as a child process on a free loopback port, configured to let clients on this
 * machine tunnel to one given port, and hands it over only after the wait for its listener
 * succeeds.
 */
#include "vantoro/testserver/forward_proxy.hpp"

#include <fstream>

#include "vantoro/util/platform/file.hpp"

namespace vantoro::testserver {

Result<std::unique_ptr<ForwardProxy>> ForwardProxy::start(uint16_t connect_port,
                                                          const std::filesystem::path& folder) {
    uint16_t port = VT_TRY(free_loopback_port());
    auto conf = folder / "tinyproxy.conf";
    auto log = folder / "tinyproxy.log";
    {
        // The enclosing block closes the stream before the child is spawned, so the proxy reads a
        // complete configuration.
        std::ofstream out(conf, std::ios::trunc);
        out << "Port " << port << "\n"
            << "Listen 127.0.0.1\n"
            << "Timeout 30\n"
            << "MaxClients 20\n"
            << "Allow 127.0.0.1\n"
            << "ConnectPort " << connect_port << "\n"
            << "LogLevel Info\n"
            << "LogFile \"" << log.string() << "\"\n";
        if (!out) return fail("cannot write the proxy configuration");
    }
    auto child = VT_TRY(
        ChildProcess::spawn({"tinyproxy", "-d", "-c", conf.string()}, folder / "tinyproxy.out"));
    VT_TRY(wait_for_listener(port, 5000));
    return std::unique_ptr<ForwardProxy>(new ForwardProxy(std::move(child), port, log));
}

// Reads the file anew at each call; an unreadable log gives an empty string.
std::string ForwardProxy::log() const {
    return read_whole_file(log_).value_or(std::string());
}

}  // namespace vantoro::testserver
