#pragma once
// The transfer port's answers to route probes: an ask for a ticket's first
// lane that opens under the ticket's probe keys gets the answer only a server
// holding the secret can give, unless the test scripted something else.

#include <cstdint>
#include <span>
#include <vector>

#include "vantoro/proto/keys.hpp"
#include "vantoro/proto/probe_packet.hpp"

namespace vantoro::testserver {

struct ProbeScript {
    enum Kind {
        Answer,          // the right answer
        Silent,          // nothing
        OtherNonce,      // an answer for another exchange
        Echo,            // the ask's flags (1) instead of an answer's
        Short,           // the answer less its last byte (63 bytes)
        Long,            // the answer and one byte more (65 bytes)
        BadTagThenGood,  // the answer with a broken tag, then the right one
    };
    Kind kind = Answer;
    // Asks before this one (counted from 1 on the port) go unanswered.
    uint64_t from_ask = 1;
};

// What goes back for one ask already known to open under the ticket's keys.
std::vector<std::vector<uint8_t>> probe_replies(const ProbeScript& script, uint64_t ask_number,
                                                const proto::Secret& wire_secret,
                                                const proto::ProbeHead& ask);

}  // namespace vantoro::testserver
