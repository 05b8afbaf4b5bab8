#pragma once
// Uploading one local file over HTTPS in parts: the server's upload is
// created or taken up again, the parts it lacks go out on a few threads each
// with its BLAKE3, and the upload is finished with the whole file's BLAKE3.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantoro/receive/https_client.hpp"
#include "vantoro/receive/ticket_https/rate_limit.hpp"
#include "vantoro/receive/ticket_request.hpp"
#include "vantoro/util/error.hpp"
#include "vantoro/util/json_value.hpp"

namespace vantoro::receive {

// One file to upload.
struct UploadEntry {
    std::string
        remote_name;  // "/"-separated name the server files it under; empty: the ticket's own
    std::filesystem::path source;

    bool operator==(const UploadEntry&) const = default;
};

struct PartView {
    uint32_t index = 0;
    bool received = false;
};

// The server's view of one upload.
struct View {
    std::string id;
    uint64_t received = 0;
    uint64_t partBytes = 0;
    std::vector<PartView> parts;
    uint64_t maxInFlight = 0;
};
Result<View> read_view(const json::Value& v);

struct UploadEnd {
    enum Kind { Finished, Interrupted };
    Kind kind = Finished;
    uint64_t bytes = 0;  // of the parts the server accepted in this call
};

// The create body's fields: {"fingerprint":"{size}-{mtime ns}","path":…,"size":…}
// ("path" left out when the name is empty).
json::Value upload_create_body(std::string_view name, uint64_t size, int64_t mtime_ns);

// The upload id as one path segment: everything outside the unreserved
// characters percent-encoded; "", "." and ".." cannot name an upload.
std::optional<std::string> upload_id_segment(std::string_view id);

// Sends the file; `total` (shared by the files of one transfer) grows by what
// the server holds and what is sent, and `progress` hears every new total.
// Each part is hashed from the file and then sent from it as it goes, so a
// lane holds a small buffer whatever part size the server names; each lane
// hashes its next part while it sends the one before. With a `limit`, parts
// go at the pace it allows. A raised `stop` sends no further part (the one
// on the wire finishes); the call ends Interrupted unless every part the
// server lacked was already accepted.
Result<UploadEnd> ticket_upload(const HttpsClient& client, std::string_view secret,
                                const UploadEntry& item, uint64_t lane_limit,
                                const std::atomic<bool>* stop, std::atomic<uint64_t>& total,
                                const std::function<void(uint64_t)>& progress,
                                const Pacer& pacer = real_pacer(), RateLimit* limit = nullptr);

}  // namespace vantoro::receive
