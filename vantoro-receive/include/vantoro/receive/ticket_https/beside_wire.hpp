#pragma once
// HTTPS lanes that work on one file from its end backwards while the wire
// route carries it from its start: content lanes fetch units of a download
// into the shared part file, range lanes put chunks of an upload through the
// server's front. Each lane runs on its own thread and ends by itself when
// its work is used up, when the other route has reached it, when a stop flag
// rises, or at the first error of any lane.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vantoro/engine/engine.hpp"
#include "vantoro/receive/https_client.hpp"
#include "vantoro/receive/ticket_https/download.hpp"
#include "vantoro/receive/ticket_https/error_slot.hpp"
#include "vantoro/util/error.hpp"

namespace vantoro::receive {

// Units handed out from the end of the file towards its start.
class UnitsFromEnd {
  public:
    UnitsFromEnd(uint64_t size, uint64_t unit);
    // The next unit [start, end), or none when they are used up.
    std::optional<std::pair<uint64_t, uint64_t>> take();
    // No lane takes another unit.
    void end();
    uint64_t unit() const { return unit_; }

  private:
    std::mutex mutex_;
    uint64_t left_;
    const uint64_t size_;
    const uint64_t unit_;
};

// One download beside the wire route. The share is the receiving session's:
// the lanes append every span they wrote to its ranges, lower its floor to
// each unit they fetched whole, and read its counter, the offset up to which
// the wire route holds the file.
struct ContentLanes {
    ContentLanes(const HttpsClient& client, const std::atomic<bool>& transfer_stop)
        : client(client), transfer_stop(transfer_stop) {}

    const HttpsClient& client;
    const std::atomic<bool>& transfer_stop;
    std::atomic<bool> lane_stop{false};
    ErrorSlot error;
    std::optional<UnitsFromEnd> units;
    DownloadEntry file;
    std::shared_ptr<engine::RouteShare> share;
    std::string secret;
    std::filesystem::path part;
    uint32_t lane_id = 0;
    std::string source;              // "{size}:{mtime}" of the served file
    std::atomic<uint64_t> bytes{0};  // recorded by the lanes
};

// One content lane, to its end; its failure is left in `lanes.error`.
void fetch_lane_content(ContentLanes& lanes);

// One upload beside the wire route: chunks go to the server's range
// endpoint, which answers with its front, below which the file has arrived.
struct RangeLanes {
    RangeLanes(const HttpsClient& client, const std::atomic<bool>& transfer_stop)
        : client(client), transfer_stop(transfer_stop) {}

    const HttpsClient& client;
    const std::atomic<bool>& transfer_stop;
    std::atomic<bool> lane_stop{false};
    ErrorSlot error;
    std::optional<UnitsFromEnd> chunks;
    uint64_t size = 0;
    std::atomic<uint64_t> front{0};  // the largest front any lane was told
    std::string secret;
    std::filesystem::path source;
    uint32_t lane_id = 0;
    std::atomic<uint64_t> bytes{0};  // of the chunks the server accepted
    Pacer pacer = real_pacer();      // the wait while the session is not ready
};

// One range lane, to its end; its failure is left in `lanes.error`.
void put_range(RangeLanes& lanes);

// How long a lane waits before it sends a chunk the server's session was
// not ready for again.
inline constexpr Millis kSessionNotReadyWait{100};

// The front of a 204: an optional "+" and decimal digits that fit 64 bits;
// anything else is no front.
std::optional<uint64_t> read_front(const std::optional<std::string>& value);

}  // namespace vantoro::receive
