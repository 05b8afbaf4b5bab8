// Chunking throughput: a file (1 GiB by default, read from the page cache) cut
// into content-defined chunks with SHA-256 ids, with and without the
// whole-file BLAKE3, beside the speed of the cut scan alone on one thread.
//
//   vantoro-bench-delta [--size-mib N] [--file PATH] [--runs N]

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "delta/cut_scan.hpp"
#include "support/pseudo_random_file.hpp"
#include "vantoro/engine/delta/chunker.hpp"
#include "vantoro/util/thread.hpp"

using namespace vantoro;
using namespace vantoro::engine::delta;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// RUSAGE_SELF sums user and system time over every thread of the process, so the difference
// between two calls includes the hashing threads and can exceed the wall-clock time. Whole seconds
// and microseconds are added separately: 1 s 600,000 us of user time plus 0 s 700,000 us of system
// time gives 1 + 1.3 = 2.3.
double cpu_seconds() {
    struct rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Wall-clock GB/s of one pass; `cpu_per_gb` gets the processor time it took.
double chunk_rate(const std::string& path, uint64_t size, bool whole_hash, size_t* chunks,
                  double* cpu_per_gb) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open");
        std::exit(1);
    }
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = chunk_and_hash(hand_over_file(fd), chunk_target_for(size), whole_hash, size, {});
    const double s = seconds_since(t0);
    *cpu_per_gb = (cpu_seconds() - cpu0) / (static_cast<double>(size) / 1e9);
    if (!r) {
        std::fprintf(stderr, "chunking failed: %s\n", r.error().to_string().c_str());
        std::exit(1);
    }
    *chunks = r->list.entries.size();
    // A GB here is 10^9 bytes, so a GiB chunked in half a second gives about 2.15. This rate uses
    // the size the chunk list reports, while the processor time above is divided by the caller's
    // size.
    return static_cast<double>(r->list.size) / s / 1e9;
}

// Holds at most the first 256 MiB in memory and starts the clock only after the read, so file
// access does not count in the result.
double scan_rate(const std::string& path, uint64_t size, size_t threads) {
    std::vector<uint8_t> data(static_cast<size_t>(std::min<uint64_t>(size, 256ull << 20)));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // One read has to fill the whole buffer; a shorter count ends the program just as an error
    // does. A file given with --file therefore needs at least min(size, 256 MiB) bytes.
    if (fd < 0 || ::read(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        std::fprintf(stderr, "could not read the file\n");
        std::exit(1);
    }
    ::close(fd);
    CutScanner scanner(chunk_target_for(size));
    std::vector<size_t> cuts;
    const auto t0 = std::chrono::steady_clock::now();
    // One scanner takes the pieces in file order. The last piece is cut down to what is left, so
    // subspan never reaches past the buffer.
    for (size_t at = 0; at < data.size(); at += kChunkReadBytes)
        scanner.scan(std::span(data).subspan(at, std::min(kChunkReadBytes, data.size() - at)), cuts,
                     threads);
    return static_cast<double>(data.size()) / seconds_since(t0) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t size_mib = 1024;
    std::string path;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--size-mib")) size_mib = std::strtoull(argv[i + 1], nullptr, 10);
        if (!std::strcmp(argv[i], "--file")) path = argv[i + 1];
        if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    }
    const uint64_t size = size_mib << 20;
    // Set only once this run has written its own file, so the unlink at the end spares a file
    // named with --file.
    bool made = false;
    if (path.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        path = std::string(tmp ? tmp : "/tmp") + "/vantoro-delta-bench." + std::to_string(getpid());
        if (!vantoro::bench::write_pseudo_random_file(path, size, 0x243F6A8885A308D3ull)) {
            std::fprintf(stderr, "could not write %s\n", path.c_str());
            return 1;
        }
        made = true;
    }

    std::printf("file %llu MiB, target %u bytes, %zu processors, %zu hashing threads\n",
                static_cast<unsigned long long>(size_mib), chunk_target_for(size), cpu_count(),
                std::min<size_t>(cpu_count(), kMaxChunkThreads));
    const size_t threads = std::min<size_t>(cpu_count(), kMaxChunkThreads);
    // Both scans finish before this line is printed, and C++ leaves open which of them runs first;
    // each call reads the file anew and uses its own scanner.
    std::printf("cut scan alone: %.2f GB/s on one thread, %.2f GB/s on %zu\n",
                scan_rate(path, size, 1), scan_rate(path, size, threads), threads);
    for (bool whole : {false, true}) {
        // The start values lose to the first real run. The fastest rate and the lowest processor
        // time are kept apart, so they may come from different runs; the chunk count is the last
        // run's.
        double best = 0, cpu_best = 1e9;
        size_t chunks = 0;
        for (int r = 0; r < runs; ++r) {
            double cpu = 0;
            best = std::max(best, chunk_rate(path, size, whole, &chunks, &cpu));
            cpu_best = std::min(cpu_best, cpu);
        }
        std::printf("chunk list%s: %.2f GB/s (best of %d, %zu chunks), %.2f processor-s per GB\n",
                    whole ? " + whole-file BLAKE3" : "", best, runs, chunks, cpu_best);
    }
    if (made) ::unlink(path.c_str());
    return 0;
}
