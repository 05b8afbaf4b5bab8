#pragma once
// The resume record of a part file: the byte ranges safely on disk, kept in
// the ".resume" side file so an interrupted receive can continue. A record is
// accepted back only when it still describes exactly this part file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vantoro/engine/data/byte_range.hpp"
#include "vantoro/engine/data/write_path.hpp"
#include "vantoro/engine/platform/file.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::engine {

struct ResumeState {
    uint32_t v = 1;
    uint64_t size = 0;
    std::optional<int64_t> mtime;  // the offered time, in the sender's unit
    RangeList ranges;

    bool operator==(const ResumeState&) const = default;
};

// {"v":1,"size":…,"mtime":…|null,"ranges":[[a,b],…]}
std::string resume_state_to_json(const ResumeState& state);

// Reads that text back; whether the record fits a part file is
// read_resume_state's to judge.
Result<ResumeState> parse_resume_state(std::string_view text);

// Saves what the part file holds: the ranges written to it less the copies
// still pending. The part file's data is flushed to disk first, so the record never
// claims bytes the disk does not have. With nothing held the record is
// deleted instead.
Result<void> save_resume_state(const std::filesystem::path& resume_path,
                               std::optional<uint64_t> size, std::optional<int64_t> mtime,
                               ReceivedState& received, PendingCopies& pending,
                               const platform::File& part_file);

// The stored record when it parses, matches the size and the (present) mtime,
// and the part file is a regular file of its own of exactly that size. With
// `absent_mtimes_match`, a record without a time also matches a file without
// one (a server that states no times).
std::optional<ResumeState> read_resume_state(const std::filesystem::path& part_path,
                                             const std::filesystem::path& resume_path,
                                             uint64_t size, std::optional<int64_t> mtime,
                                             bool absent_mtimes_match = false);

// The ranges of the record beside a partial file ("<path>.resume").
std::optional<RangeList> load_resume_state(const std::filesystem::path& path, uint64_t size,
                                           int64_t mtime);

}  // namespace vantoro::engine
