#pragma once
// The job the window process writes on a transfer worker's standard input:
// one JSON object naming the ticket, the local side and the settings of one
// transfer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/util/error.hpp"

namespace vantoro::desktop {

// A handed-off file to send: `local` must lie below `beneath`, reached with
// no link on the way, and be the file with this device and inode.
struct WorkerPin {
    std::string beneath;
    uint64_t device = 0;
    uint64_t inode = 0;

    bool operator==(const WorkerPin&) const = default;
};

struct WorkerJob {
    std::string ticket;                // the ticket text: bare, or a link that carries it
    std::string local;                 // upload: what is sent; download: the folder that receives
    std::vector<std::string> items;    // the chosen items of a folder or multi-file upload
    std::vector<std::string> skip;     // names left out of such an upload
    uint64_t max_rate_bps = 0;         // bits/s, 0 = no limit
    uint64_t lanes = 0;                // 0 = the route chooses
    std::string transport = "auto";    // "auto", "https", "udp", "tcp" or any other word; exact
    bool continuing = false;           // continues an earlier attempt
    uint64_t carried_bps = 0;          // what an earlier attempt carried, bits/s
    bool hold = false;                 // existing files of a folder download go aside
    std::optional<std::string> lists;  // the chunk-list folder; none = no chunk lists
    std::string trusted;               // PEM text of the certificates the user added; "" = none
    std::optional<WorkerPin> pinned;   // key "pinned", written only when set

    bool operator==(const WorkerJob&) const = default;
};

// Reads the job: one JSON object with only white space around it; keys it
// does not name are ignored, a key given twice, a missing `ticket` or
// `local`, a value of the wrong type, a count that is negative or written
// with a fraction or exponent, and an empty `local` are errors. Any
// transport word and any other path (a relative one too) are taken as they
// are. Errors never quote the input.
Result<WorkerJob> read_worker_job(std::string_view text);

// The job as compact JSON, every key written, in the order above.
std::string worker_job_to_json(const WorkerJob& job);

}  // namespace vantoro::desktop
