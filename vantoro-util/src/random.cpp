/*
 * Fills buffers with random bytes from the kernel, trying getrandom first and /dev/urandom second.
 * If both fail the process aborts, so fill_random and random_u64 have no error to report and never
 * return with a partly filled buffer. The pair of sources is a parameter of fill_random_from,
 * which lets a caller supply others.
 */
#include "vantoro/util/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vantoro {

namespace {
[[noreturn]] void random_failed() {
    std::fputs("system random source failed\n", stderr);
    std::abort();
}

bool fill_from_urandom(std::span<uint8_t> out) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 bytes counts as failure too; otherwise the loop would never end.
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return true;
}

bool fill_from_getrandom(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        // Large requests may be filled only in part, hence the loop. Flag 0 waits until the
        // kernel's pool is initialised.
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

const RandomSources& system_random_sources() {
    static const RandomSources sources{fill_from_getrandom, fill_from_urandom};
    return sources;
}

void fill_random_from(const RandomSources& sources, std::span<uint8_t> out) {
    if (sources.preferred(out)) return;
    // The fallback gets the whole span again, so whatever the first source wrote before failing is
    // overwritten.
    if (!sources.fallback(out)) random_failed();
}

void fill_random(std::span<uint8_t> out) {
    fill_random_from(system_random_sources(), out);
}

uint64_t random_u64() {
    uint64_t v;
    fill_random(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
    return v;
}

}  // namespace vantoro
