#pragma once
// The server's ticket API on the test server's HTTPS side: the file listing,
// ranged content, "done", and uploads in parts with their checksums, over
// real files kept in the same part files and resume records as the transfer
// ports use; stop requests are logged and answered. Faults for the content
// answers queue up before the real handler.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/testserver/https_server.hpp"

namespace vantoro::testserver {

struct ApiTicket {
    std::string secret;  // the value of x-vantoro-ticket
    bool upload = false;
    // Download: the file or folder served. Upload: the folder receiving.
    std::filesystem::path path;
    // Upload: the name a file is stored under when the client names none.
    std::string name = "upload";
    uint64_t part_bytes = 4u << 20;
    uint64_t max_in_flight = 4;
    // Upload: files already in the folder stay. An arriving file of the same
    // name that no replace request named is saved beside it, as
    // "name (1).ext", once the client asks where its files were placed.
    bool place_beside = false;
    // Upload of one file beside a wire session: ranges are written into that
    // session's part file and handed to it through its fill.
    std::shared_ptr<engine::LocalFill> range_fill{};
    std::filesystem::path range_part{};
};

// How the clash answers of the upload area differ from the plain truth.
struct ClashScript {
    // This many answers that want checksums carry "checking" in place of
    // them, its "done" growing with each answer.
    uint64_t checking = 0;
    // This many answers mark every file "arriving", "done" growing by
    // `arriving_step` (0: standing still) from `arriving_done` of
    // `arriving_total` each time.
    uint64_t arriving = 0;
    uint64_t arriving_done = 0;
    uint64_t arriving_step = 1;
    uint64_t arriving_total = 10;
    // Names answered with this "checksumUnavailable" word, no checksum.
    std::map<std::string, std::string> unavailable;
    // Raw JSON objects listed after the real entries of every answer.
    std::vector<std::string> extra;
    // Names the answers leave out, as if they arrived after the question.
    std::set<std::string> hidden;
};

// What the next content answer does wrong.
struct ContentFault {
    enum Kind {
        WholeFile,   // 200 with the whole file, whatever range was asked
        WrongRange,  // 206 with a Content-Range for another range
        OtherTotal,  // 206 with the range asked for, of a file one byte longer
        OneShort,    // one byte fewer than asked, then the end
        OneLong,     // one byte more than asked
        CutAfter,    // `bytes` bytes, then the connection closes
        StallAfter,  // `bytes` bytes, then nothing until the server stops
        Pass,        // the right answer: lets a later fault hit a later answer
    };
    Kind kind = WholeFile;
    uint64_t bytes = 0;
};

// A scripted answer to a manifest request, given before the real one.
struct ManifestScript {
    // 202: the server is still computing, with `done` of 100; 200: the real
    // list under an x-vantoro-mtime that is no number; others: that status.
    uint16_t status = 202;
    uint64_t done = 0;
};

class TicketApi {
  public:
    // Registers the API's routes on the server.
    explicit TicketApi(HttpsServer& server);
    ~TicketApi();

    void admit(ApiTicket ticket);
    void queue_content_fault(ContentFault fault);
    // How many "done" notices the ticket received.
    size_t done_count(const std::string& secret) const;
    // The bodies of the ticket's stop requests, in order.
    std::vector<std::string> stop_bodies(const std::string& secret) const;

    // Content bytes the ticket's answers carried, upload part bytes it
    // received, and range bytes written beside a wire session: what the
    // transfers really moved over HTTPS.
    uint64_t content_bytes(const std::string& secret) const;
    uint64_t part_bytes(const std::string& secret) const;
    uint64_t range_bytes(const std::string& secret) const;

    // Delta manifests (the served file's chunk list, or an upload
    // destination's) and seeds (the client's list matched against the upload
    // destination, the reused runs copied into the upload's part file).
    void queue_manifest(ManifestScript script);
    // Every seed answer says the server is still working, unchanged.
    void set_seed_stuck(bool stuck);
    // The file question answers "checking" this many times first; with
    // `unavailable` it then names that reason instead of a checksum.
    void set_file_checking(uint64_t times, std::optional<std::string> unavailable = {});
    void set_clash_script(ClashScript script);
    // Replace requests naming this path are refused; so is a batch holding it.
    void refuse_replacement(const std::string& path);
    // Placed answers "placing" this many times, then names these renames
    // (asked-for name, saved-as name) beside those of place_beside tickets.
    void set_placed(uint64_t placing, std::vector<std::pair<std::string, std::string>> renamed);
    // The JSON bodies a ticket sent to "replace", "placed", "outcome",
    // "file" or "clashes", in order.
    std::vector<std::string> bodies(const std::string& secret, const std::string& endpoint) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace vantoro::testserver
