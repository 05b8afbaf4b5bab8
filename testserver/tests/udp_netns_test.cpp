// The hello's fall-back on a real path whose MTU is 1280: two network
// namespaces joined by a veth pair. Needs root and iproute2; skipped otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/failing_sink.hpp"
#include "support/scratch.hpp"
#include "vantoro/engine/engine.hpp"
#include "vantoro/testserver/udp_server.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using namespace vantoro::testserver;
namespace ts = vantoro::engine::test_support;

namespace {

// True only when the shell reports exit status 0, so a missing tool, a refused command and a shell
// that cannot start all count as failure alike. The text goes to the shell unquoted; the names
// passed here are a fixed prefix and digits.
bool sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// The lines a command prints.
std::vector<std::string> lines_of(const std::string& cmd) {
    std::vector<std::string> out;
    std::istringstream text(ts::run_command(cmd + " 2>/dev/null").out);
    for (std::string line; std::getline(text, line);) out.push_back(line);
    return out;
}

// The process id in a name made of `prefix` and a process id, or 0.
pid_t owner_of(const std::string& name, const std::string& prefix) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return 0;
    const std::string digits = name.substr(prefix.size());
    // Digits only, and at most nine: 999999999 still fits a 32-bit pid_t, so neither stol nor the
    // cast can overflow. With the prefix "vta", "vta123" gives 123, while "vtab1" gives 0.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) return 0;
    return static_cast<pid_t>(std::stol(digits));
}

// Signal 0 delivers nothing and only tests for the process. Only ESRCH counts as gone; EPERM means
// that it exists under another user. The check for pid > 0 drops the names owner_of rejected,
// since kill(0, 0) would ask about the caller's own process group.
bool gone(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Two namespaces, "a" holding 10.231.0.1 and "b" holding 10.231.0.2, joined by
// a veth pair with the given MTU. Removed (with the pair) when dropped; those
// a killed run left behind are removed before new ones are made.
class NamespacePair {
  public:
    // The namespaces, and veth pairs not yet moved into them, of test runs
    // whose process is gone.
    static void remove_leftovers() {
        for (const auto& line : lines_of("ip netns list")) {
            // A listed name may be followed by " (id: 0)", so it is cut at the first space;
            // without one the whole line is the name.
            const std::string name = line.substr(0, line.find_first_of(" \n"));
            if (gone(owner_of(name, "vta")) || gone(owner_of(name, "vtb")))
                sh("ip netns del " + name);
        }
        for (const auto& line : lines_of("ip -o link show")) {
            // "7: vxa123@vxb123: <...>"
            const size_t start = line.find(": ");
            if (start == std::string::npos) continue;
            // In "7: vxa123@vxb123: <...>" start is 1, the name begins at 3 and the "@" is at 9,
            // so the length is 9 - 1 - 2 = 6: "vxa123".
            const std::string name =
                line.substr(start + 2, line.find_first_of("@:", start + 2) - start - 2);
            // Deleting one end of a veth pair deletes the other, so when both ends are listed the
            // second delete fails, which is ignored.
            if (gone(owner_of(name, "vxa")) || gone(owner_of(name, "vxb")))
                sh("ip link del " + name);
        }
    }

    explicit NamespacePair(int mtu) {
        remove_leftovers();
        std::string id = std::to_string(::getpid());
        a_ = "vta" + id;
        b_ = "vtb" + id;
        // Linux allows 15 characters in an interface name; three letters and a process id stay
        // below that.
        std::string va = "vxa" + id, vb = "vxb" + id;
        // The chain stops at the first failure and leaves ok_ false. The order matters: an end can
        // be set up through "ip -n" only after it was moved into that namespace. The constructor
        // still completes, so the destructor runs after a partial setup as well.
        ok_ = sh("ip netns add " + a_) && sh("ip netns add " + b_) &&
              sh("ip link add " + va + " type veth peer name " + vb) &&
              sh("ip link set " + va + " netns " + a_) &&
              sh("ip link set " + vb + " netns " + b_) &&
              sh("ip -n " + a_ + " link set " + va + " mtu " + std::to_string(mtu) + " up") &&
              sh("ip -n " + b_ + " link set " + vb + " mtu " + std::to_string(mtu) + " up") &&
              sh("ip -n " + a_ + " link set lo up") && sh("ip -n " + b_ + " link set lo up") &&
              sh("ip -n " + a_ + " addr add 10.231.0.1/24 dev " + va) &&
              sh("ip -n " + b_ + " addr add 10.231.0.2/24 dev " + vb);
    }
    ~NamespacePair() {
        sh("ip netns del " + a_);
        sh("ip netns del " + b_);
    }
    bool ok() const { return ok_; }
    // Moves the calling thread into a namespace; its new sockets live there.
    static bool enter(const std::string& name) {
        int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // setns changes only the calling thread, and a socket stays in the namespace it was
        // created in. The tests therefore enter from short-lived threads, and the main thread
        // never has to find its way back.
        bool done = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        return done;
    }
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

  private:
    std::string a_, b_;
    bool ok_ = false;
};

}  // namespace

TEST(UdpNetns, NamespacesOfAKilledRunAreRemoved) {
    if (::geteuid() != 0 || !sh("ip netns list")) GTEST_SKIP() << "needs root and iproute2";
    // A process that is gone by now stands for the killed run.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and stream flushing the child inherited from the test program.
    if (child == 0) ::_exit(0);
    // Until it is reaped, the ended child is a zombie that kill(pid, 0) still finds, and gone()
    // would say false.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string id = std::to_string(child);
    if (!sh("ip netns add vta" + id)) GTEST_SKIP() << "network namespaces are not available here";
    // The pair stays outside the namespace, so that both loops of remove_leftovers have something
    // to find.
    ASSERT_TRUE(sh("ip link add vxa" + id + " type veth peer name vxb" + id));

    NamespacePair::remove_leftovers();
    EXPECT_FALSE(sh("ip netns exec vta" + id + " true")) << "the namespace is still there";
    EXPECT_FALSE(sh("ip link show vxa" + id)) << "the veth pair is still there";
    // Cleans up if an expectation above failed; otherwise both commands fail and nothing depends
    // on them.
    sh("ip netns del vta" + id);
    sh("ip link del vxa" + id);
}

TEST(UdpNetns, HelloFallsBackTo1252WhenLargeDatagramsDoNotPass) {
    if (::geteuid() != 0 || !sh("ip netns list")) GTEST_SKIP() << "needs root and iproute2";
    NamespacePair ns(1280);
    if (!ns.ok()) GTEST_SKIP() << "network namespaces are not available here";

    ts::ScratchDir dir;
    auto data = ts::random_bytes(2'000'000, 4);
    ts::write_file(dir / "served.bin", data);

    std::unique_ptr<UdpServer> server;
    // The server is started inside namespace a, so the socket it binds there belongs to it. An
    // ASSERT in the lambda leaves only the lambda, which is why the server is checked again after
    // the join.
    std::thread([&] {
        ASSERT_TRUE(NamespacePair::enter(ns.a()));
        UdpServer::Options o;
        // Port 0 lets the kernel choose; the client learns the real port from the ticket's
        // address.
        o.bind = SocketAddress::parse("10.231.0.1:0").value();
        server = UdpServer::start(o).value();
    }).join();
    ASSERT_TRUE(server);
    UdpSessionSpec spec;
    spec.path = dir / "served.bin";
    UdpTicket ticket = server->issue(spec);
    EXPECT_EQ(ticket.address.to_string().rfind("10.231.0.1:", 0), 0u);

    std::thread([&] {
        ASSERT_TRUE(NamespacePair::enter(ns.b()));
        LaneTarget target;
        target.peer = ticket.address;
        target.secret = ticket.secret;
        target.ids = ticket.ids;
        target.lanes = 2;
        auto lanes = connect_lanes(target);
        ASSERT_TRUE(lanes) << lanes.error().to_string();
        ASSERT_EQ(lanes->size(), 2u);
        // 1252 is what a 1280-byte MTU leaves for the payload after 20 bytes of IPv4 header and 8
        // of UDP header.
        EXPECT_EQ((*lanes)[0].datagram_size, 1252u);
        EXPECT_EQ((*lanes)[1].datagram_size, 1252u);
        XferOptions options;
        options.verify = true;
        ReceivedItemHandler handler(options, NamedDestination{dir.path(), "got.bin"});
        auto run = run_receive_lanes(std::move(*lanes), handler, {});
        ASSERT_TRUE(run.result) << run.result.error().to_string();
        EXPECT_TRUE(run.result->committed);
    }).join();
    EXPECT_EQ(ts::read_file(dir / "got.bin"), data);
    auto result = server->wait_result(ticket, 10'000'000'000);
    ASSERT_TRUE(result && result->sent);
    server.reset();
}
