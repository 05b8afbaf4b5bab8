// Folders on the data path: a tree's packed stream from a TreeSource to a
// tree sink through the tests' transfer harness (four lanes, blocks in
// order, BLAKE3 on both sides, commit), beside the same packed bytes as one
// file through FileSource → FileSink and `tar -c | tar -x` of the tree, on
// (a) many small files, (b) a few large files and (c) both in one tree.
// With --udp, tree (c) and its packed bytes as one file also move each way
// over four UDP lanes on loopback against the test server.
//
// Every run is a child process of its own, so the peak RSS printed is that
// run's alone.
//
//   vantoro-bench-tree [--dir PATH] [--small N] [--small-kib K] [--large N]
//                      [--large-mib M] [--udp]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "data/file_sink.hpp"
#include "support/pseudo_random_file.hpp"
#include "support/transfer_harness.hpp"
#include "vantoro/engine/data/file_source.hpp"
#include "vantoro/engine/session/receive_session.hpp"
#include "vantoro/engine/session/send_session.hpp"
#include "vantoro/engine/ticket/wire_secret.hpp"
#include "vantoro/engine/tree/packed.hpp"
#include "vantoro/engine/tree/tree_sink.hpp"
#include "vantoro/engine/tree/tree_source.hpp"
#include "vantoro/testserver/transfer_server.hpp"
#include "vantoro/util/thread.hpp"

using namespace vantoro;
using namespace vantoro::engine;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kBlock = 1424;

struct Figures {
    bool ok = false;
    double seconds = 0;
    uint64_t bytes = 0;
    uint64_t files = 0;
    std::string error;
    bool own_rss = true;  // false: the work ran in other processes
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs `run` in a child and prints its line there, with the child's peak RSS.
bool measure(const std::string& label, const std::function<Figures()>& run) {
    // What the setup and the last run left unwritten goes to disk first, so no
    // run pays for writing back another's files.
    ::sync();
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const Figures f = run();
        struct rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        const std::string rss =
            f.own_rss ? std::to_string(ru.ru_maxrss / 1024) + " MiB" : std::string("-");
        // Processor time of the whole run, every thread and every process it
        // waited for (tar's too); it moves far less than the seconds when
        // other work shares the machine.
        struct rusage kids{};
        ::getrusage(RUSAGE_CHILDREN, &kids);
        auto seconds_of = [](const struct rusage& u) {
            return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        };
        char cpu_text[32];
        std::snprintf(cpu_text, sizeof cpu_text, "%.2f s", seconds_of(ru) + seconds_of(kids));
        std::printf("%-34s %8.3f s %10.0f files/s %7.3f GB/s  CPU %9s  peak RSS %8s  %s\n",
                    label.c_str(), f.seconds,
                    f.seconds > 0 ? static_cast<double>(f.files) / f.seconds : 0.0,
                    f.seconds > 0 ? static_cast<double>(f.bytes) / f.seconds / 1e9 : 0.0, cpu_text,
                    rss.c_str(), f.ok ? "ok" : ("FAILED: " + f.error).c_str());
        std::fflush(stdout);
        std::_Exit(f.ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Source to sink through four in-order lanes, both hashes compared, committed.
Figures play(ItemSource& source, ItemSink& sink, uint32_t mode) {
    Figures f;
    source.skip_ranges(sink.have());
    test_support::LanePlay lanes;
    lanes.lanes = 4;
    lanes.duplicate = 0;
    lanes.lose = 0;
    lanes.shuffle_window = 1;
    auto run = test_support::play_lanes(source, sink, lanes);
    auto sent = source.finish();
    auto got = test_support::finish_sink(sink, true);
    f.ok = run.ok() && sent && got && *sent == *got && sink.commit(mode);
    if (!run.ok()) f.error = run.first_error();
    if (!got) f.error = got.error().to_string();
    return f;
}

Figures tree_through_harness(const std::vector<fs::path>& items, const fs::path& out) {
    fs::create_directories(out.parent_path());
    const auto t0 = std::chrono::steady_clock::now();
    auto list = build_tree_index(items, tree_root_name(items), {});
    if (!list) return {false, 0, 0, 0, list.error().to_string()};
    const uint64_t files = list->files.size();
    TreeSource source(std::make_shared<const SendList>(std::move(*list)), true);
    if (!source.start(kBlock)) return {false, 0, 0, 0, "cannot start"};
    TreeReceiveRequest r;
    r.target = out;
    r.part_folder = out.parent_path() / ("." + out.filename().string() + ".vantoro-part");
    r.size = *source.size();
    r.index_len = source.index_len();
    r.verify = true;
    r.mtime = source.mtime();
    auto sink = receive_tree(r);
    if (!sink) return {false, 0, 0, 0, sink.error().to_string()};
    Figures f = play(source, **sink, TREE_TOP_FOLDER_MODE);
    f.seconds = seconds_since(t0);
    f.bytes = r.size;
    f.files = files;
    return f;
}

Figures file_through_harness(const fs::path& file, const fs::path& out, uint64_t files) {
    fs::create_directories(out.parent_path());
    const auto t0 = std::chrono::steady_clock::now();
    auto source = FileSource::open(file, true);
    if (!source || !(*source)->start(kBlock))
        return {false, 0, 0, 0, "cannot open " + file.string()};
    auto sink = receive_file(out, (*source)->size(), true, (*source)->mtime(), false);
    if (!sink) return {false, 0, 0, 0, sink.error().to_string()};
    Figures f = play(**source, **sink, 0644);
    f.seconds = seconds_since(t0);
    f.bytes = *(*source)->size();
    f.files = files;  // the tree's files, for comparison
    return f;
}

Figures tar_pipe(const fs::path& root, const std::vector<std::string>& names, const fs::path& out,
                 uint64_t bytes, uint64_t files) {
    fs::create_directories(out);
    std::string cmd = "tar -C '" + root.string() + "' -cf -";
    for (const auto& n : names) cmd += " '" + n + "'";
    cmd += " | tar -C '" + out.string() + "' -xf -";
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    Figures f;
    f.seconds = seconds_since(t0);
    f.own_rss = false;
    f.ok = rc == 0;
    f.bytes = bytes;
    f.files = files;
    if (!f.ok) f.error = "tar failed";
    return f;
}

// The packed stream of the chosen items, written out as one file.
bool write_packed_file(const std::vector<fs::path>& items, const fs::path& file, uint64_t& files,
                       uint64_t& payload) {
    auto list = build_tree_index(items, tree_root_name(items), {});
    if (!list) return false;
    files = list->files.size();
    payload = list->total;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    FileSlot slot;
    std::vector<uint8_t> buf(4 << 20);
    for (uint64_t at = 0; at < list->packed_size();) {
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(buf.size(), list->packed_size() - at));
        if (!read_packed_at(*list, slot, std::span(buf.data(), n), at) ||
            ::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
            ::close(fd);
            return false;
        }
        at += n;
    }
    return ::close(fd) == 0;
}

SessionTarget target_of(const testserver::TransferTicket& t) {
    SessionTarget target;
    target.conn_ids = t.ids;
    target.udp_addr = t.udp;
    target.tcp_addr = t.tcp;
    target.wire_secret = wire_secret_of(t.secret_text);
    return target;
}

XferOptions udp_options() {
    XferOptions o;
    o.transport = "udp";
    o.lanes = 4;
    o.verify = true;
    o.resume = false;
    return o;
}

// Downloads `served` (a folder's entries as a tree, or a file) over four UDP
// lanes from an in-process test server.
Figures udp_download(const fs::path& served, const fs::path& into, const std::string& name,
                     uint64_t files) {
    auto server = testserver::TransferServer::start();
    if (!server) return {false, 0, 0, 0, server.error().to_string()};
    testserver::TransferSpec spec;
    spec.path = served;
    const auto ticket = (*server)->issue(spec);
    fs::create_directories(into);
    const auto t0 = std::chrono::steady_clock::now();
    SessionReport report;
    auto got = receive_session(target_of(ticket), {ticket.name}, NamedDestination{into, name},
                               udp_options(), report);
    Figures f;
    f.seconds = seconds_since(t0);
    f.ok = got && report.verified == Verified::Equal;
    if (!got) f.error = got.error().to_string();
    f.bytes = ticket.size;
    f.files = files;
    return f;
}

// Uploads a tree of `items`, or the one file `items[0]` when `tree` is
// false, over four UDP lanes into an in-process test server.
Figures udp_upload(const std::vector<fs::path>& items, bool tree, const fs::path& area,
                   const std::string& name, uint64_t files) {
    auto server = testserver::TransferServer::start();
    if (!server) return {false, 0, 0, 0, server.error().to_string()};
    testserver::TransferSpec spec;
    spec.direction = testserver::UdpDirection::Upload;
    spec.version = tree ? 2 : 1;
    spec.path = area;
    spec.name = name;
    fs::create_directories(area);
    const auto ticket = (*server)->issue(spec);
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<ItemSource> source;
    if (tree) {
        auto list = build_tree_index(items, tree_root_name(items), {});
        if (!list) return {false, 0, 0, 0, list.error().to_string()};
        source =
            std::make_unique<TreeSource>(std::make_shared<const SendList>(std::move(*list)), true);
    } else {
        auto file = FileSource::open(items.front(), true);
        if (!file) return {false, 0, 0, 0, file.error().to_string()};
        source = std::move(*file);
    }
    const uint64_t bytes = source->size().value_or(0);
    SessionReport report;
    auto sent = send_session(target_of(ticket), *source, udp_options(), report);
    Figures f;
    f.seconds = seconds_since(t0);
    f.ok = sent && report.verified == Verified::Equal;
    if (!sent) f.error = sent.error().to_string();
    f.bytes = bytes;
    f.files = files;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = "/dev/shm";
    uint64_t small = 20000, small_kib = 4, large = 4, large_mib = 256;
    bool udp = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--small" && i + 1 < argc)
            small = std::stoull(argv[++i]);
        else if (a == "--small-kib" && i + 1 < argc)
            small_kib = std::stoull(argv[++i]);
        else if (a == "--large" && i + 1 < argc)
            large = std::stoull(argv[++i]);
        else if (a == "--large-mib" && i + 1 < argc)
            large_mib = std::stoull(argv[++i]);
        else if (a == "--udp")
            udp = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--dir PATH] [--small N] [--small-kib K] [--large N] "
                         "[--large-mib M] [--udp]\n",
                         argv[0]);
            return 2;
        }
    }
    const fs::path work = dir / ("vantoro-bench-tree-" + std::to_string(::getpid()));
    const fs::path src = work / "src";
    // (a) in folders of 100 files, (b) side by side; (c) is both. Every file
    // has bytes of its own.
    auto start_of = [](uint64_t i) { return 0x9E3779B97F4A7C15ull ^ (i * 0x2545F4914F6CDD1Dull); };
    for (uint64_t i = 0; i < small; ++i) {
        const fs::path folder = src / "a" / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(folder);
        if (!bench::write_pseudo_random_file(folder / ("f" + std::to_string(i)), small_kib << 10,
                                             start_of(i))) {
            std::fprintf(stderr, "cannot write below %s\n", folder.c_str());
            return 1;
        }
    }
    fs::create_directories(src / "b");
    for (uint64_t i = 0; i < large; ++i)
        if (!bench::write_pseudo_random_file(src / "b" / ("large" + std::to_string(i)),
                                             large_mib << 20, start_of(small + i))) {
            std::fprintf(stderr, "cannot write below %s\n", (src / "b").c_str());
            return 1;
        }
    std::printf(
        "trees in %s: (a) %llu files of %llu KiB, (b) %llu files of %llu MiB, (c) both; "
        "%zu cores\n",
        dir.c_str(), static_cast<unsigned long long>(small),
        static_cast<unsigned long long>(small_kib), static_cast<unsigned long long>(large),
        static_cast<unsigned long long>(large_mib), cpu_count());

    bool ok = true;
    struct Tree {
        std::string label;
        std::vector<std::string> names;
    };
    const Tree trees[] = {{"a", {"a"}}, {"b", {"b"}}, {"c", {"a", "b"}}};
    for (const Tree& t : trees) {
        std::vector<fs::path> items;
        for (const auto& n : t.names) items.push_back(src / n);
        const fs::path packed = work / ("packed-" + t.label);
        uint64_t files = 0, payload = 0;
        if (!write_packed_file(items, packed, files, payload)) {
            std::fprintf(stderr, "cannot pack tree %s\n", t.label.c_str());
            return 1;
        }
        const fs::path out = work / "out";
        ok &= measure("(" + t.label + ") tree, source to sink",
                      [&] { return tree_through_harness(items, out / "tree"); });
        fs::remove_all(out);
        ok &= measure("(" + t.label + ") packed as one file",
                      [&] { return file_through_harness(packed, out / "file", files); });
        fs::remove_all(out);
        ok &= measure("(" + t.label + ") tar -c | tar -x",
                      [&] { return tar_pipe(src, t.names, out, payload, files); });
        fs::remove_all(out);
        if (udp && t.label == "c") {
            const fs::path area = work / "area";
            ok &= measure("(c) tree, UDP x4 download",
                          [&] { return udp_download(src, area, "tree", files); });
            fs::remove_all(area);
            ok &= measure("(c) one file, UDP x4 download",
                          [&] { return udp_download(packed, area, "file", files); });
            fs::remove_all(area);
            ok &= measure("(c) tree, UDP x4 upload",
                          [&] { return udp_upload(items, true, area, "tree", files); });
            fs::remove_all(area);
            ok &= measure("(c) one file, UDP x4 upload",
                          [&] { return udp_upload({packed}, false, area, "file", files); });
            fs::remove_all(area);
        }
        fs::remove(packed);
    }
    fs::remove_all(work);
    return ok ? 0 : 1;
}
