/*
 * Builds the datagrams that answer one route probe as a test's script demands: none, one good or
 * altered reply, or a broken one followed by a good one.
 */
#include "vantoro/testserver/probe_responder.hpp"

namespace vantoro::testserver {

std::vector<std::vector<uint8_t>> probe_replies(const ProbeScript& script, uint64_t ask_number,
                                                const proto::Secret& wire_secret,
                                                const proto::ProbeHead& ask) {
    // With from_ask 3, asks numbered below 3 go unanswered.
    if (script.kind == ProbeScript::Silent || ask_number < script.from_ask) return {};
    proto::Nonce nonce = ask.nonce;
    uint8_t flags = proto::kProbeAnswerFlags;
    // Changed before the keys are derived, so the reply is sealed consistently, but for a nonce
    // the client did not send.
    if (script.kind == ProbeScript::OtherNonce) nonce[0] ^= 0xFF;
    if (script.kind == ProbeScript::Echo) flags = proto::kProbeAskFlags;
    const auto keys = proto::probe_keys(wire_secret, nonce);
    const auto sealed = proto::seal_probe(keys.answer, flags, ask.lane_id, nonce);
    std::vector<uint8_t> reply(sealed.begin(), sealed.end());
    switch (script.kind) {
        case ProbeScript::Short:
            reply.pop_back();
            break;
        case ProbeScript::Long:
            reply.push_back(0);
            break;
        case ProbeScript::BadTagThenGood: {
            // The copy differs in one bit of its last byte and goes first.
            auto broken = reply;
            broken.back() ^= 1;
            return {broken, reply};
        }
        default:
            break;
    }
    return {reply};
}

}  // namespace vantoro::testserver
