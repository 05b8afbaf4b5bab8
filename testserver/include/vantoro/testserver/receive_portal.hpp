#pragma once
// The test server's receive portal: drop boxes, each redeemed once by its
// code for an upload token; upload tickets for the files a send lists,
// checked against the box's limits; a finish that waits for every listed file
// to arrive whole in the submission's folder and answers with a receipt; and
// a status that goes "pending", "scanning", then the box's scripted verdict.

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/portal/records.hpp"
#include "vantoro/testserver/https_server.hpp"

namespace vantoro::testserver {

class TransferServer;

inline constexpr std::string_view kPortalPrefix = "/api/v1/receive/desktop/";

struct DropBox {
    receive::SendInfo send;  // limits, branding and whether it scans
    // Status requests answered "pending", then "scanning", before the verdict.
    size_t pending_polls = 1;
    size_t scanning_polls = 1;
    std::string verdict = "clean";  // or "blocked"
    // The finish sends its headers and then nothing until the server stops,
    // as a server still closing a large send would keep its client waiting.
    bool slow_finish = false;
};

class ReceivePortal {
  public:
    // Submissions go below `root`, one folder each. Upload tickets come from
    // `transfers` when given (else tickets name no transfer ports) and name
    // `https_port` as their server's HTTPS port (0: none).
    explicit ReceivePortal(std::filesystem::path root, TransferServer* transfers = nullptr,
                           uint16_t https_port = 0);

    // Adds a box; answers its one-time redeem code.
    std::string add_box(DropBox box);
    // The answer to a request under kPortalPrefix; none for any other path.
    std::optional<Script> answer(const ReceivedRequest& request);
    // Where the files of the send with this upload token arrive.
    std::filesystem::path submission_folder(const std::string& upload_token) const;

  private:
    struct Submission {
        DropBox box;
        std::string id;
        std::vector<engine::PlannedFile> files;
        size_t status_polls = 0;
        bool finished = false;
    };
    Script redeem(const ReceivedRequest& request);
    Script ticket(Submission& s, const ReceivedRequest& request);
    Script finish(Submission& s);
    Script status(Submission& s);
    receive::Receipt receipt(const Submission& s, std::string scan_state) const;

    std::filesystem::path root_;
    TransferServer* transfers_;
    uint16_t https_port_;
    mutable std::mutex mu_;
    size_t next_ = 1;
    std::map<std::string, DropBox> codes_;           // unredeemed boxes by code
    std::map<std::string, Submission> submissions_;  // by upload token
};

// {"error":{"code":...,"message":...}} with the status.
Script refusal(uint16_t status, std::string_view code, std::string_view message);

}  // namespace vantoro::testserver
