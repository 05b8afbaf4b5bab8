#pragma once
// What a transfer reports while it runs, as numbers and kinds: the item it
// starts, its progress, its end, and notes about the connection. The console
// status line is one subscriber; the worker and the job runner are others.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace vantoro::engine {

// Where an item's transfer stands.
enum class ProgressPhase : uint8_t {
    Moving,            // bytes on their way
    ReceiverWriting,   // everything sent; the receiver still writing it
    ReceiverChecking,  // the receiver reading the file back
    Checking,          // this side reading the received file back
    AwaitingConfirm,   // this side waiting for the sender to confirm the copy
    Closing,
};

struct ProgressTick {
    // A tick at `now` with `done` bytes while moving.
    static ProgressTick moving(uint64_t now, uint64_t done) {
        ProgressTick t;
        t.now = now;
        t.done = done;
        return t;
    }

    uint64_t now = 0;   // clock reading, ns
    uint64_t done = 0;  // bytes of the item in place or sent
    double pace = 0;    // bytes/s the sender paces at; 0 = not pacing
    uint64_t srtt_ns = 0;
    uint64_t lost = 0;  // packets
    uint64_t sent = 0;  // packets
    ProgressPhase phase = ProgressPhase::Moving;
    // How far a check phase has read the file, when known.
    std::optional<uint64_t> check_percent;
};

class ProgressObserver {
  public:
    virtual ~ProgressObserver() = default;
    // An item starts; `total` is its size when known.
    virtual void item_started(std::string_view /*name*/, std::optional<uint64_t> /*total*/,
                              uint64_t /*now*/) {}
    virtual void progressed(const ProgressTick& /*tick*/) {}
    // The item's transfer ended well with `bytes` in place.
    virtual void item_finished(uint64_t /*bytes*/, uint64_t /*now*/) {}
    // A remark about the session ("connected over ..."), one line of text.
    virtual void noted(std::string_view /*text*/) {}
};

// The observer a stage reports to: `observer` when given, else the console
// line when `console` is set, else one that ignores everything. Never null.
std::shared_ptr<ProgressObserver> progress_observer(bool console,
                                                    std::shared_ptr<ProgressObserver> observer);

// Both observers, in this order.
std::shared_ptr<ProgressObserver> both_observers(std::shared_ptr<ProgressObserver> first,
                                                 std::shared_ptr<ProgressObserver> second);

}  // namespace vantoro::engine
