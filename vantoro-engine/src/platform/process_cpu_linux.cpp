// Processor time of the process from the kernel's resource accounting.

#include <sys/resource.h>

#include "platform/process_cpu.hpp"

namespace vantoro::engine {

double process_cpu_seconds() {
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    auto secs = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

}  // namespace vantoro::engine
