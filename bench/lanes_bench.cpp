// Moves a file over UDP lanes to and from the test server and reports the rate
// and the processor time per GB of each end. The server runs in a process of
// its own (this program started with --serve), so each end's time is its own;
// with --server-wrap it can run in another network namespace (for example
// behind an emulated path). "Gbit/s" counts from the first hello to the end of
// the session; "item Gbit/s" from the receiver's Offer (download) or the
// sender's Accept (upload) to the end of the check, as vantoro-xfer reports a
// session. Downloads are checked at the receiving end as a receive session
// checks them.
//
//   vantoro-bench-lanes [--size-mib 1024] [--lanes 1,4,8] [--direction up,down]
//                       [--offload on,off] [--bind 127.0.0.1] [--dir /dev/shm]
//                       [--server-wrap "ip netns exec pb"] [--max-rate-mbit N]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vantoro/engine/conn/connect_lanes.hpp"
#include "vantoro/engine/conn/lane_conn.hpp"
#include "vantoro/engine/data/dispatch.hpp"
#include "vantoro/engine/data/file_source.hpp"
#include "vantoro/engine/net/lane_socket.hpp"
#include "vantoro/engine/receiver/receive_lanes.hpp"
#include "vantoro/engine/sender/send_runner.hpp"
#include "vantoro/engine/session/options.hpp"
#include "vantoro/testserver/udp_server.hpp"
#include "vantoro/util/clock.hpp"
#include "vantoro/util/encoding.hpp"
#include "vantoro/util/thread.hpp"

using namespace vantoro;
using namespace vantoro::engine;
using namespace vantoro::testserver;
namespace fs = std::filesystem;

namespace {

// Adds user and system time over all threads of this process, so 1.5 s user and 0.25 s system give
// 1.75. Child processes are not counted by RUSAGE_SELF, which keeps the spawned server out of the
// client's figure. Callers take the difference of two readings.
double cpu_now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Drops empty pieces, so "1,,4" gives "1" and "4", and an empty string gives an empty list.
// one_run counts on the latter: the empty answer of a closed pipe fails its word count check.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

// The sender's counters and what the receiving lanes counted, on standard error.
void print_sent(const char* who, const SendOutcome& o) {
    // Rates are held in bytes per second, hence the factor 8 / 1e6: 125,000,000 prints as 1000.0
    // Mb/s. The last figure leaves out resumed_bytes, so it covers what this session moved and not
    // what was there before it.
    std::fprintf(
        stderr,
        "  %s sent %llu resent %llu lost %llu rate %.1f Mb/s bottleneck %.1f Mb/s "
        "min rtt %.3f ms mean rtt %.3f ms cuts %llu loss cuts %llu nobufs %llu; "
        "%.2f s from accept to close: %.1f Mbit/s\n",
        who, static_cast<unsigned long long>(o.sent), static_cast<unsigned long long>(o.resent),
        static_cast<unsigned long long>(o.lost), o.rate_sum * 8 / 1e6, o.bottleneck_sum * 8 / 1e6,
        o.min_rtt_ms, o.mean_rtt_ms, static_cast<unsigned long long>(o.cuts),
        static_cast<unsigned long long>(o.loss_cuts), static_cast<unsigned long long>(o.nobufs),
        o.seconds, static_cast<double>(o.bytes_done - o.resumed_bytes) * 8 / o.seconds / 1e6);
}

void print_received(const char* who, const ReceivedItem& i) {
    // As in print_sent, the rate counts bytes beyond start_bytes: an item of 300 MB that began at
    // 100 MB and took 2 s prints 800.0 Mbit/s.
    const ReceiveLaneTotals& t = i.totals;
    std::fprintf(stderr,
                 "  %s received %llu packets, %llu duplicate, %llu duplicate blocks, %llu bad, "
                 "%llu acks, %llu stalls (%.1f ms); %.2f s from offer to check: %.1f Mbit/s, "
                 "verified %s\n",
                 who, static_cast<unsigned long long>(t.packets),
                 static_cast<unsigned long long>(t.dup_packets),
                 static_cast<unsigned long long>(t.dup_blocks),
                 static_cast<unsigned long long>(t.bad_packets),
                 static_cast<unsigned long long>(t.acks_sent),
                 static_cast<unsigned long long>(t.stalls), t.stall_ms, i.seconds,
                 static_cast<double>(i.bytes - i.start_bytes) * 8 / i.seconds / 1e6,
                 i.verified ? "yes" : "no");
}

// ---- the server process ----

// Reads "download PATH LANES OFFLOAD" or "upload DIR LANES OFFLOAD" lines and
// answers "ticket SECRET PORT ID,ID,..." and, once the session ended,
// "done OK|error-text SERVER_CPU_S".
int serve(const std::string& bind, double max_rate) {
    // The client passes its bind address with port 0, so the system picks a free port. The ticket
    // line carries the port back to the client.
    UdpServer::Options o;
    o.bind = SocketAddress::parse(bind).value();
    auto server = UdpServer::start(o);
    if (!server) {
        std::cerr << server.error().to_string() << "\n";
        return 1;
    }
    std::string line;
    // Serves one session at a time and ends at end of input, which comes when the client closes
    // its end of the pipe.
    while (std::getline(std::cin, line)) {
        auto words = split(line, ' ');
        // Words are separated by spaces, so the path in a request must hold none. A line with
        // another number of words is skipped and gets no answer.
        if (words.size() != 4) continue;
        UdpSessionSpec spec;
        spec.direction = words[0] == "download" ? UdpDirection::Download : UdpDirection::Upload;
        spec.path = words[1];
        spec.lane_ids = std::stoul(words[2]);
        // The same on and off values as the client's sender uses in one_run, so the offload column
        // means the same in both directions.
        spec.batch_segments = words[3] == "1" ? 64 : 0;
        spec.max_rate = max_rate;
        // Read before the ticket is issued and again after the result is in, so the server's
        // figure covers the ticket, the hellos and the whole session.
        double cpu0 = cpu_now();
        UdpTicket t = (*server)->issue(spec);
        std::string ids;
        // The comma goes before each id but the first: ids 5, 6 and 7 become "5,6,7", which
        // one_run splits again.
        for (uint32_t id : t.ids) ids += (ids.empty() ? "" : ",") + std::to_string(id);
        // std::endl matters here: standard output is a pipe, and without the flush the line could
        // stay in the buffer while the client waits for it and this side waits for the session.
        std::cout << "ticket " << hex_encode(t.secret) << " " << t.address.port() << " " << ids
                  << std::endl;
        auto r = (*server)->wait_result(t, 3'600'000'000'000);
        double cpu = cpu_now() - cpu0;
        // The status has to be a single word, because the client splits the done line at spaces
        // and expects three parts. The full error text goes to standard error instead, as do the
        // detail lines, so that standard output carries nothing but answers.
        std::string status = !r ? "timeout" : r->error ? "error" : "OK";
        if (r && r->error) std::cerr << "server: " << *r->error << "\n";
        if (r && std::getenv("VANTORO_BENCH_DETAIL")) {
            if (r->sent) print_sent("server", *r->sent);
            if (r->received) print_received("server", *r->received);
        }
        std::cout << "done " << status << " " << cpu << std::endl;
    }
    return 0;
}

// ---- the client ----

struct ServerProcess {
    // The destructor skips a pid of -1 and null streams, so an object that never got a process has
    // nothing to close or wait for.
    pid_t pid = -1;
    FILE* to = nullptr;
    FILE* from = nullptr;

    // Makes one pipe for each direction and forks. The child puts its pipe ends in place of
    // standard input and output and becomes a shell that runs this program with --serve; the
    // parent wraps the other ends in streams for ask and read_line.
    static ServerProcess spawn(const std::string& wrap, const std::string& bind, double max_rate) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) std::abort();
        ServerProcess p;
        p.pid = fork();
        if (p.pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must not keep the writing end of its own standard input. If it did, the
            // client's close would not bring end of input, and serve would never leave its loop.
            close(in[1]);
            close(out[0]);
            // Resolved before the exec, since afterwards /proc/self/exe would name the shell or
            // the wrapper.
            std::string self = fs::read_symlink("/proc/self/exe").string();
            std::string cmd = wrap + " '" + self + "' --serve " + bind + " --max-rate " +
                              std::to_string(max_rate);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
            // Reached when the exec failed. _exit leaves without running the exit handlers or
            // flushing the stream buffers copied from the parent; 127 is the shell's own status
            // for a command it cannot find.
            _exit(127);
        }
        // With its copies of the child's ends closed, the parent sees end of file in read_line
        // once the server is gone, instead of waiting on a pipe it holds open itself.
        close(in[0]);
        close(out[1]);
        p.to = fdopen(in[1], "w");
        p.from = fdopen(out[0], "r");
        return p;
    }
    // Sends one request and returns the first line of the answer, the ticket. The done line of the
    // same request comes later and has to be fetched with read_line before the next ask. The flush
    // is needed because a stream on a pipe is buffered in full.
    std::string ask(const std::string& line) {
        std::fputs((line + "\n").c_str(), to);
        std::fflush(to);
        return read_line();
    }
    // Blocks until the server has written a line. At end of file or on a read error it returns an
    // empty string, which callers notice by its word count.
    std::string read_line() {
        char buf[512];
        if (!std::fgets(buf, sizeof buf, from)) return "";
        std::string s(buf);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    ~ServerProcess() {
        // The order matters: closing this stream ends the server's input and so its loop. Waiting
        // for the process first would leave both sides waiting for each other.
        if (to) std::fclose(to);
        if (from) std::fclose(from);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// One row of the result table. An empty error means the run succeeded; main prints the figures for
// such runs and the error text for the others.
struct Run {
    std::string direction;
    uint64_t lanes;
    bool offload;
    double seconds = 0;
    double item_seconds = 0;  // what the item's own report counts: from Offer or Accept on
    double client_cpu = 0;
    double server_cpu = 0;
    std::string error;
};

// Asks the server for a ticket, connects the lanes it names, moves the file in the wanted
// direction on this thread and then collects the server's done line. A failure comes back in
// Run::error, so the caller can go on with the next combination.
Run one_run(ServerProcess& server, const std::string& host, const fs::path& file, uint64_t size,
            const fs::path& dir, bool up, uint64_t lanes, bool offload, double max_rate) {
    Run r;
    r.direction = up ? "upload" : "download";
    r.lanes = lanes;
    r.offload = offload;
    // Named after this process, so runs side by side keep their files apart.
    fs::path area = dir / ("vantoro-bench-lanes-" + std::to_string(getpid()) + ".area");
    // Each run starts with an empty folder, so a file received by an earlier run cannot be taken
    // for this one's or be resumed from.
    fs::remove_all(area);
    fs::create_directories(area);
    // For an upload the path is the folder the server receives into, for a download the file it
    // sends: "download /dev/shm/x.bin 4 1" asks for four lanes with offload on. The order of the
    // words must match what serve reads.
    std::string cmd = std::string(up ? "upload " : "download ") +
                      (up ? area.string() : file.string()) + " " + std::to_string(lanes) + " " +
                      (offload ? "1" : "0");
    auto words = split(server.ask(cmd), ' ');
    if (words.size() != 4 || words[0] != "ticket") {
        r.error = "no ticket";
        return r;
    }
    LaneTarget target;
    auto secret = hex_decode(words[1]).value();
    std::copy(secret.begin(), secret.end(), target.secret.begin());
    // The host is the --bind value and the port comes from the ticket, so that address must be
    // reachable from this process also when the server runs under a wrapper.
    target.peer = SocketAddress::parse(host + ":" + words[2]).value();
    for (const auto& id : split(words[3], ',')) target.ids.push_back(std::stoul(id));
    target.lanes = lanes;

    // Both clocks start before the hello, so the connection set-up counts in seconds and
    // client_cpu but not in item_seconds.
    double cpu0 = cpu_now();
    uint64_t t0 = mono_now_ns();
    auto connected = connect_lanes(target);
    if (!connected) {
        r.error = connected.error().to_string();
        // The server still answers this ticket with a done line. Taking it here keeps requests and
        // answers in step; otherwise the next ask would read it in place of its ticket.
        server.read_line();
        return r;
    }
    if (up) {
        auto source = FileSource::open(file, true).value();
        SendLaneSettings s;
        s.max_rate = max_rate;
        // Rates are in bytes per second, so the start is 20 Mbit/s, or the cap if that is lower:
        // --max-rate-mbit 8 gives a cap and a start of 1,000,000.
        s.start_rate = std::min(max_rate, 2'500'000.0);
        s.batch_segments = offload ? 64 : 0;
        s.resume = true;
        auto run = run_send_lanes(std::move(*connected), *source, s);
        if (!run.result) r.error = run.result.error().to_string();
        if (run.result) {
            r.item_seconds = run.result->seconds;
            if (std::getenv("VANTORO_BENCH_DETAIL")) print_sent("client", *run.result);
        }
    } else {
        XferOptions o;
        o.verify = true;
        ReceivedItemHandler handler(o, NamedDestination{area, "received.bin"});
        // As a receive session does: the sink's hash goes into the check the
        // sender compares, and a confirmed check needs no linger at the end.
        ReceiveLanesSettings settings;
        settings.verify = true;
        auto run = run_receive_lanes(std::move(*connected), handler, settings);
        if (!run.result) r.error = run.result.error().to_string();
        if (run.result) {
            r.item_seconds = run.result->seconds;
            // A download whose bytes all arrived still counts as failed when the check was not
            // confirmed.
            if (!run.result->verified) r.error = "the sender did not confirm the check";
            if (std::getenv("VANTORO_BENCH_DETAIL")) print_received("client", *run.result);
        }
        if (run.result && fs::file_size(area / "received.bin") != size) r.error = "size differs";
    }
    // Taken before the done line is read, so waiting for the server to finish its side does not
    // lengthen the client's time.
    r.seconds = static_cast<double>(mono_now_ns() - t0) / 1e9;
    r.client_cpu = cpu_now() - cpu0;
    auto done = split(server.read_line(), ' ');
    if (done.size() == 3) {
        r.server_cpu = std::stod(done[2]);
        // An error found on the client side is kept, as it says more than the server's one-word
        // status.
        if (done[1] != "OK" && r.error.empty()) r.error = "server: " + done[1];
    }
    fs::remove_all(area);
    return r;
}

// ---- lanes alone: generated blocks, a sink that drops them, no server ----

class GeneratedSource final : public ItemSource {
  public:
    // Stands in for a file without any disk or memory reads: the read methods leave the buffers as
    // they are and report success, so the measured time is that of the lanes. No name or size
    // check depends on the content.
    explicit GeneratedSource(uint64_t size) : size_(size) {}
    std::optional<uint64_t> size() const override { return size_; }
    std::string name() const override { return "generated.bin"; }
    bool synthetic() const override { return true; }
    Result<void> start(uint64_t block) override {
        block_ = block;
        return {};
    }
    // Ranges to skip are ignored, so every block is handed out in each run; DroppingSink matches
    // this by reporting that it has nothing yet.
    void skip_ranges(const RangeList&) override {}
    Result<bool> read_at(uint64_t, std::span<uint8_t>) override { return true; }
    // Each reader keeps a reference to this source and draws from its one counter, so the source
    // must outlive its readers.
    Result<std::unique_ptr<PositionedReader>> lane_reader() override {
        return std::unique_ptr<PositionedReader>(std::make_unique<Reader>(*this));
    }
    Result<std::optional<std::string>> finish() override { return std::optional<std::string>(); }
    std::optional<uint32_t> mode() const override { return {}; }
    std::optional<int64_t> mtime() const override { return {}; }

  private:
    class Reader final : public PositionedReader {
      public:
        explicit Reader(GeneratedSource& s) : s_(s) {}
        Result<NextChunk> next_chunk() override {
            // Rounds up so that a short last block counts. A size of 1,048,576 with blocks of 1000
            // bytes gives 1049 blocks: the first call gets blocks 0 to 735, the second starts at
            // 736 and gets the remaining 313, and the third starts at 1472 and is told there are
            // no more.
            uint64_t blocks = (s_.size_ + s_.block_ - 1) / s_.block_;
            // The atomic add claims a chunk in one step, so two lanes never get the same one. The
            // counter may run past the last block; the next line deals with that.
            uint64_t first = s_.next_.fetch_add(736);
            if (first >= blocks) return NextChunk::exhausted();
            NextChunk n;
            n.kind = NextChunk::Kind::Chunk;
            n.chunk = {first, std::min<uint64_t>(736, blocks - first)};
            return n;
        }
        Result<void> read_chunk_at(uint64_t, std::span<uint8_t>) override { return {}; }
        Result<void> read_file_at(uint64_t, std::span<uint8_t>) override { return {}; }

      private:
        GeneratedSource& s_;
    };
    uint64_t size_;
    // Used as a divisor in next_chunk, so it begins at 1 and not 0 until start stores the real
    // block size.
    uint64_t block_ = 1;
    std::atomic<uint64_t> next_{0};
};

class DroppingSink final : public ItemSink {
  public:
    // Counts the bytes and drops them. The lane writers add to the same counter, so the written
    // and received figures cover both ways in.
    Result<void> write_at(uint64_t, std::span<const uint8_t> b) override {
        written_->fetch_add(b.size());
        return {};
    }
    std::unique_ptr<BlockWriter> lane_writer() override {
        // The writer gets its own share of the counter, which therefore stays alive even if the
        // sink goes first.
        return std::make_unique<Writer>(written_);
    }
    uint64_t written_bytes() const override { return written_->load(); }
    SharedCounter written_bytes_counter() const override { return written_; }
    RangeList have() const override { return {}; }
    uint64_t received_bytes() const override { return written_->load(); }
    void checkpoint(uint64_t) override {}
    void stop_checkpoints() override {}
    Result<void> begin_finish(bool, bool) override { return {}; }
    // The result is ready at the first call, since there are no pending writes to wait for. It
    // holds no text, just as GeneratedSource::finish returns none.
    std::optional<FinishResult> finish() override {
        return FinishResult(std::optional<std::string>());
    }
    Result<void> commit(std::optional<uint32_t>) override { return {}; }
    std::string describe() const override { return "nowhere"; }

  private:
    class Writer final : public BlockWriter {
      public:
        explicit Writer(SharedCounter c) : c_(std::move(c)) {}
        Result<void> queue_block_write(uint64_t, std::span<const uint8_t> b) override {
            c_->fetch_add(b.size());
            return {};
        }
        Result<void> flush_block_writes() override { return {}; }

      private:
        SharedCounter c_;
    };
    SharedCounter written_ = std::make_shared<std::atomic<uint64_t>>(0);
};

class DroppingHandler final : public ItemHandler {
  public:
    // Accepts any offer without looking at it and gives each one a new sink, whose count starts at
    // zero.
    Result<std::unique_ptr<ItemSink>> open_sink_once(const ItemOffer&) override {
        return std::unique_ptr<ItemSink>(std::make_unique<DroppingSink>());
    }
    Result<std::unique_ptr<ItemSink>> open_sink(const ItemOffer& o) override {
        return open_sink_once(o);
    }
};

// Both ends in this process over loopback, every lane keyed as a hello would.
void lanes_alone(uint64_t size, const std::vector<std::string>& lanes_list,
                 const std::vector<std::string>& offloads, double max_rate) {
    std::printf(
        "lanes alone (generated blocks, dropped at the receiver, both ends in this "
        "process): %llu MiB\n",
        static_cast<unsigned long long>(size >> 20));
    std::printf("%5s %8s %9s %9s %14s\n", "lanes", "offload", "seconds", "Gbit/s", "CPU s/GB");
    for (const auto& l : lanes_list)
        for (const auto& off : offloads) {
            uint64_t n = std::stoull(l);
            std::vector<LaneConn> clients, servers;
            proto::SessionMaster master{};
            for (uint64_t i = 0; i < n; ++i) {
                // Both sockets are opened and their addresses read before either connection is
                // made, because each end needs the other's address as its peer and the sockets are
                // moved away below.
                auto a = open_lane_socket(SocketAddress::unspecified(AF_INET)).value();
                auto b = open_lane_socket(SocketAddress::unspecified(AF_INET)).value();
                auto aa = lane_local_address(a).value();
                auto ba = lane_local_address(b).value();
                uint64_t now = mono_now_ns();
                // The two ends of a lane must agree on the master and the lane id, as no hello
                // settles them here. Ids run from 1 to n.
                clients.push_back(make_lane_conn(master, LaneRole::Client, std::move(a), ba,
                                                 static_cast<uint32_t>(i + 1), 1472, {}, now));
                servers.push_back(make_lane_conn(master, LaneRole::Server, std::move(b), aa,
                                                 static_cast<uint32_t>(i + 1), 1472, {}, now));
            }
            // Made anew for each combination, since the source's block counter would otherwise
            // still stand at its end.
            GeneratedSource source(size);
            DroppingHandler handler;
            SendLaneSettings s;
            s.max_rate = max_rate;
            s.start_rate = std::min(max_rate, 2'500'000.0);
            s.batch_segments = off == "on" ? 64 : 0;
            double cpu0 = cpu_now();
            uint64_t t0 = mono_now_ns();
            // Written by the sender thread and touched by this one after the join, so it needs no
            // lock. If both ends fail, the receiver's text replaces the sender's.
            std::string error;
            // The sender gets its own thread because the receiver runs on this one and the two
            // must work at the same time. The lambda refers to locals of this loop pass, which the
            // join below keeps in place until it has ended.
            std::thread sender([&] {
                auto run = run_send_lanes(std::move(clients), source, s);
                if (!run.result) error = run.result.error().to_string();
                if (run.result && std::getenv("VANTORO_BENCH_DETAIL"))
                    std::fprintf(stderr,
                                 "  sent %llu resent %llu lost %llu rate %.1f Mb/s bottleneck %.1f "
                                 "Mb/s mean rtt %.3f ms behind %.3f s blocked %.3f s nobufs %llu\n",
                                 static_cast<unsigned long long>(run.result->sent),
                                 static_cast<unsigned long long>(run.result->resent),
                                 static_cast<unsigned long long>(run.result->lost),
                                 run.result->rate_sum * 8 / 1e6,
                                 run.result->bottleneck_sum * 8 / 1e6, run.result->mean_rtt_ms,
                                 run.result->behind_s, run.result->blocked_s,
                                 static_cast<unsigned long long>(run.result->nobufs));
            });
            auto got = run_receive_lanes(std::move(servers), handler, {});
            sender.join();
            double secs = static_cast<double>(mono_now_ns() - t0) / 1e9;
            // Both ends run in this process, so this is their sum and the table has one CPU column
            // instead of two.
            double cpu = cpu_now() - cpu0;
            if (!got.result) error = got.result.error().to_string();
            if (!error.empty()) {
                std::printf("%5llu %8s  failed: %s\n", static_cast<unsigned long long>(n),
                            off.c_str(), error.c_str());
                continue;
            }
            // Sizes are given in MiB but rates per 1e9: 1024 MiB in 2 s is 4.29 Gbit/s, and 3 s of
            // processor time for it is 2.79 s/GB.
            std::printf("%5llu %8s %9.2f %9.2f %14.2f\n", static_cast<unsigned long long>(n),
                        off.c_str(), secs, static_cast<double>(size) * 8 / secs / 1e9,
                        cpu / (static_cast<double>(size) / 1e9));
            std::fflush(stdout);
        }
}

}  // namespace

// Runs in one of three modes: the server process, the lanes alone, or the client that writes a
// test file, starts the server and measures every combination of direction, lane count and
// offload.
int main(int argc, char** argv) {
    uint64_t size_mib = 1024;
    std::string lanes_list = "1,4,8", directions = "up,down", offloads = "on,off";
    std::string bind = "127.0.0.1", wrap, dir = "/dev/shm";
    std::string serve_bind;
    bool alone = false;
    // In bytes per second. One Mbit/s is 125,000 of these, so the default cap is 25 Gbit/s.
    double max_rate = 3'125'000'000.0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument and moves i past it, so a value is not read as a flag.
        // Flags that match none of the names below are ignored.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--serve")
            serve_bind = next();
        else if (a == "--max-rate")
            max_rate = std::stod(next());
        else if (a == "--max-rate-mbit")
            max_rate = std::stod(next()) * 125'000.0;
        else if (a == "--size-mib")
            size_mib = std::stoull(next());
        else if (a == "--lanes")
            lanes_list = next();
        else if (a == "--direction")
            directions = next();
        else if (a == "--offload")
            offloads = next();
        else if (a == "--bind")
            bind = next();
        else if (a == "--server-wrap")
            wrap = next();
        else if (a == "--dir")
            dir = next();
        else if (a == "--lanes-alone")
            alone = true;
    }
    // Checked first, so the server process neither writes a test file nor starts a server of its
    // own.
    if (!serve_bind.empty()) return serve(serve_bind, max_rate);
    if (alone) {
        lanes_alone(size_mib << 20, split(lanes_list, ','), split(offloads, ','), max_rate);
        return 0;
    }

    fs::path file = fs::path(dir) / ("vantoro-bench-lanes-" + std::to_string(getpid()) + ".bin");
    uint64_t size = size_mib << 20;
    {
        // The block closes the stream, and so flushes it, before the server or a client opens the
        // file.
        std::ofstream f(file, std::ios::binary | std::ios::trunc);
        // The fixed seed gives the same content on every start, so runs are comparable.
        std::mt19937_64 rng(1);
        std::vector<uint64_t> buf(1 << 17);
        for (uint64_t done = 0; done < size; done += buf.size() * 8) {
            for (auto& w : buf) w = rng();
            // The buffer holds 131,072 words of 8 bytes, 1 MiB; the smaller of the two lengths
            // keeps the file from growing past size.
            f.write(reinterpret_cast<const char*>(buf.data()),
                    static_cast<std::streamsize>(std::min<uint64_t>(buf.size() * 8, size - done)));
        }
    }
    // One server process serves all the runs below and is stopped by the destructor when main
    // returns.
    ServerProcess server = ServerProcess::spawn(wrap, bind + ":0", max_rate);
    std::printf("%s: %llu MiB, nproc %zu\n", "lanes bench",
                static_cast<unsigned long long>(size_mib), cpu_count());
    std::printf("%-9s %5s %8s %9s %9s %11s %14s %14s\n", "direction", "lanes", "offload", "seconds",
                "Gbit/s", "item Gbit/s", "client CPU s/GB", "server CPU s/GB");
    for (const auto& d : split(directions, ','))
        for (const auto& l : split(lanes_list, ','))
            for (const auto& o : split(offloads, ',')) {
                // Any direction other than "up" runs as a download, and any offload word other
                // than "on" as off.
                Run r = one_run(server, bind, file, size, dir, d == "up", std::stoull(l), o == "on",
                                max_rate);
                double gb = static_cast<double>(size) / 1e9;
                if (!r.error.empty()) {
                    std::printf("%-9s %5llu %8s  failed: %s\n", r.direction.c_str(),
                                static_cast<unsigned long long>(r.lanes), o.c_str(),
                                r.error.c_str());
                    continue;
                }
                // Both rates divide the same size, once by the whole time and once by the item's
                // own time, so the gap between them shows the cost of connecting and closing. The
                // guard prints 0.00 where no item time was reported.
                std::printf(
                    "%-9s %5llu %8s %9.2f %9.2f %11.2f %14.2f %14.2f\n", r.direction.c_str(),
                    static_cast<unsigned long long>(r.lanes), o.c_str(), r.seconds,
                    static_cast<double>(size) * 8 / r.seconds / 1e9,
                    r.item_seconds > 0 ? static_cast<double>(size) * 8 / r.item_seconds / 1e9 : 0.0,
                    r.client_cpu / gb, r.server_cpu / gb);
                std::fflush(stdout);
            }
    fs::remove(file);
    return 0;
}
