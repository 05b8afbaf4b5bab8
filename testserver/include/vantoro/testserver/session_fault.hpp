#pragma once
// A fault a test sets on a download ticket: the first session that serves it
// stops sending once the given number of bytes went out, as a server that
// falls over mid-transfer would. Later sessions of the ticket are whole.

#include <atomic>
#include <cstdint>
#include <memory>

#include "vantoro/engine/engine.hpp"

namespace vantoro::testserver {

struct SessionFault {
    explicit SessionFault(uint64_t after) : after_bytes(after) {}
    uint64_t after_bytes;
    std::atomic<bool> spent{false};
};

// `source` itself, or, for the first session a fault meets, a source whose
// reads past the fault's byte count fail.
std::unique_ptr<engine::ItemSource> apply_session_fault(std::unique_ptr<engine::ItemSource> source,
                                                        const std::shared_ptr<SessionFault>& fault);

}  // namespace vantoro::testserver
