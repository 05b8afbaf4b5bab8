#pragma once
// Scratch folders and files for the engine's tests.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "vantoro/engine/platform/file.hpp"

namespace vantoro::engine::test_support {

// A fresh folder under the system's temporary folder (or `base`), removed
// afterwards.
class ScratchDir {
  public:
    explicit ScratchDir(
        const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string tmpl = (base / "vantoro-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// The source tree's root: CTest passes it, since a compiler cache may have made
// __FILE__ relative to the build folder.
inline std::filesystem::path source_root() {
    if (const char* dir = std::getenv("VANTORO_SOURCE_DIR"); dir && *dir) return dir;
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

inline std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
    std::vector<uint8_t> out(n);
    std::mt19937_64 rng(seed);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<uint8_t>(rng());
    return out;
}

inline void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A file with the given text, its folders made as needed.
inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    write_file(p, std::vector<uint8_t>(text.begin(), text.end()));
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// What a shell command printed on standard output, and its wait status
// (-1 when it could not be started).
struct CommandRun {
    int status = -1;
    std::string out;
};

inline CommandRun run_command(const std::string& cmd) {
    CommandRun run;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return run;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) run.out.append(buf, n);
    run.status = ::pclose(pipe);
    return run;
}

// The BLAKE3 of a file as the b3sum tool prints it: an independent check of
// our own hashing. Empty when the tool cannot be run.
inline std::string b3sum(const std::filesystem::path& p) {
    std::string out = run_command("b3sum --no-names '" + p.string() + "'").out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Waits up to 20 s for a receiving sink's resume record (a ".resume" file) to
// appear in `folder`: then what arrived so far is saved.
inline bool wait_for_resume_record(const std::filesystem::path& folder) {
    return test_time::eventually(
        [&] {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(folder, ec))
                if (e.path().extension() == ".resume") return true;
            return false;
        },
        std::chrono::seconds(20));
}

inline platform::File open_rw(const std::filesystem::path& p) {
    return platform::File(::open(p.c_str(), O_RDWR | O_CLOEXEC));
}

}  // namespace vantoro::engine::test_support
