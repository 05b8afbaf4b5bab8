// The files the programs keep between runs, read back whatever they hold:
// the job list, the settings, the checksum cache, the trusted certificates,
// a part file's resume record and the path memory. Whatever a reader
// accepts, its writer writes back to text that reads to the same record; the
// readers never crash on anything else.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vantoro/desktop/jobs/app_state.hpp"
#include "vantoro/desktop/records/job.hpp"
#include "vantoro/desktop/records/settings.hpp"
#include "vantoro/desktop/store/checksums.hpp"
#include "vantoro/engine/data/resume.hpp"
#include "vantoro/engine/net/path_memory.hpp"
#include "vantoro/tls/pem.hpp"

using namespace vantoro;
using namespace vantoro::desktop;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void jobs(std::string_view text) {
    auto first = read_jobs_json(text);
    if (!first) return;
    // Some keys are written and never read back, so the first text written
    // is the fixed point: it reads to what writes it again.
    auto written = write_jobs_json(*first);
    if (!written) return;  // a path that is not UTF-8 cannot be written
    auto again = read_jobs_json(*written);
    check(again.has_value());
    auto rewritten = write_jobs_json(*again);
    check(rewritten && *rewritten == *written);
}

// A reader and a writer that may refuse (a path that is not UTF-8).
template <typename Read, typename Write>
void round_trip(std::string_view text, Read read, Write write) {
    auto first = read(text);
    if (!first) return;
    auto written = write(*first);
    if (!written) return;
    auto again = read(*written);
    check(again && *again == *first);
}

void certificates(std::string_view text) {
    (void)tls::pem_certificates(text);
    auto strict = tls::pem_certificates_strict(text);
    if (!strict) return;
    std::string written;
    for (const auto& der : *strict) written += tls::write_pem(der);
    auto again = tls::pem_certificates_strict(written);
    check(again && *again == *strict);
    (void)describe_trusted_certificates(*strict);
}

void resume_record(std::string_view text) {
    auto first = engine::parse_resume_state(text);
    if (!first) return;
    auto again = engine::parse_resume_state(engine::resume_state_to_json(*first));
    check(again && *again == *first);
}

void path_memory(std::string_view text) {
    auto first = engine::parse_path_memory(text);
    if (!first) return;
    auto again = engine::parse_path_memory(engine::path_memory_text(*first));
    check(again && *again == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    jobs(text);
    round_trip(text, read_settings_json, write_settings_json);
    round_trip(text, read_checksums_json, write_checksums_json);
    certificates(text);
    resume_record(text);
    path_memory(text);
    return 0;
}
