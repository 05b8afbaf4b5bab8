// The file data path end to end: a FileSource serving a file to N lanes that
// write it through a FileSink, with BLAKE3 on both sides (the source hashes
// the whole file on its merge thread, the sink hashes written buffers on four
// threads). The lanes store blocks as the UDP receiving lanes do: each block
// is copied once, from the source's chunk straight into the room its write
// buffer lends, and the writers alone record what arrived. Prints the rate
// from start to commit, the peak memory and the core count.
// `--sink-buffers N` lets the sink make at most N write buffers instead of
// its usual 264, and `--write-queue-mib N` lets N MiB wait for its writers
// instead of 16, to compare queue depths. `--copy-and-report` makes the lanes
// copy each block out of the chunk, queue that copy and report the block to
// the sink, as the tests' lanes do (and this benchmark's did at first).
//
//   vantoro-bench-data [--size-mib N] [--lanes N] [--dir PATH] [--shuffle] [--sink-buffers N]
//                      [--write-queue-mib N] [--copy-and-report]

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "data/file_sink.hpp"
#include "support/pseudo_random_file.hpp"
#include "support/transfer_harness.hpp"
#include "vantoro/engine/data/file_source.hpp"
#include "vantoro/util/thread.hpp"

using namespace vantoro::engine;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    uint64_t size_mib = 1024;
    size_t lanes = 4;
    fs::path dir = "/dev/shm";
    bool shuffle = false;
    std::optional<uint64_t> sink_buffers;
    uint64_t queue_mib = WRITE_QUEUE_BYTES >> 20;
    bool copy_and_report = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--size-mib" && i + 1 < argc)
            size_mib = std::stoull(argv[++i]);
        else if (a == "--lanes" && i + 1 < argc)
            lanes = std::stoul(argv[++i]);
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--shuffle")
            shuffle = true;
        else if (a == "--sink-buffers" && i + 1 < argc)
            sink_buffers = std::stoull(argv[++i]);
        else if (a == "--write-queue-mib" && i + 1 < argc)
            queue_mib = std::stoull(argv[++i]);
        else if (a == "--copy-and-report")
            copy_and_report = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--size-mib N] [--lanes N] [--dir PATH] [--shuffle] "
                         "[--sink-buffers N] [--write-queue-mib N] [--copy-and-report]\n",
                         argv[0]);
            return 2;
        }
    }
    const uint64_t size = size_mib << 20;
    const fs::path src = dir / ("vantoro-bench-data-" + std::to_string(::getpid()) + ".src");
    const fs::path dest = dir / ("vantoro-bench-data-" + std::to_string(::getpid()) + ".dst");
    if (!vantoro::bench::write_pseudo_random_file(src, size, 0x9E3779B97F4A7C15ull)) {
        std::fprintf(stderr, "cannot write %s\n", src.c_str());
        return 1;
    }
    int status = 0;
    {
        const auto t0 = std::chrono::steady_clock::now();
        auto source = FileSource::open(src, true).value();
        auto started = source->start(1424);
        auto sink = receive_file(dest, size, true, source->mtime(), false);
        if (!started || !sink) {
            std::fprintf(stderr, "cannot start\n");
            return 1;
        }
        if (sink_buffers) (*sink)->limit_write_buffers(*sink_buffers);
        (*sink)->limit_write_queue(queue_mib << 20);
        source->skip_ranges((*sink)->have());
        test_support::LanePlay play;
        play.lanes = lanes;
        play.duplicate = shuffle ? 0.01 : 0;
        play.lose = shuffle ? 0.01 : 0;
        play.shuffle_window = shuffle ? 16 : 1;
        play.as_udp_lanes = !copy_and_report;
        const auto opened = std::chrono::steady_clock::now();
        auto run = test_support::play_lanes(*source, **sink, play);
        const auto t1 = std::chrono::steady_clock::now();
        auto sent = source->finish();
        auto got = test_support::finish_sink(**sink, true);
        const auto t2 = std::chrono::steady_clock::now();
        const bool ok = run.ok() && sent && got && *sent == *got && (*sink)->commit(420u);
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        struct rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        std::printf(
            "file %llu MiB in %s, %zu lanes, %s blocks %s, hashing on both sides, at most %llu "
            "sink buffers, %llu MiB of them waiting for the writers\n",
            static_cast<unsigned long long>(size_mib), dir.c_str(), lanes,
            shuffle ? "shuffled/duplicated/lost 1 %" : "in-order",
            copy_and_report ? "copied twice and reported one by one"
                            : "placed in the write buffers",
            static_cast<unsigned long long>(sink_buffers.value_or(WRITE_BUFFER_LIMIT)),
            static_cast<unsigned long long>(queue_mib));
        std::printf(
            "both ends open after %.3f s, lanes done after %.3f s, both finishes took %.3f s\n",
            std::chrono::duration<double>(opened - t0).count(),
            std::chrono::duration<double>(t1 - t0).count(),
            std::chrono::duration<double>(t2 - t1).count());
        std::printf("cores %zu  time %.3f s  rate %.2f GB/s  peak RSS %.0f MiB  check %s\n",
                    vantoro::cpu_count(), secs, static_cast<double>(size) / secs / 1e9,
                    static_cast<double>(ru.ru_maxrss) / 1024.0, ok ? "ok" : "FAILED");
        if (!ok) {
            if (!run.ok()) std::fprintf(stderr, "%s\n", run.first_error().c_str());
            if (!got) std::fprintf(stderr, "%s\n", got.error().to_string().c_str());
            status = 1;
        }
    }
    fs::remove(src);
    fs::remove(dest);
    return status;
}
