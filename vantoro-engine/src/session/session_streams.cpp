#include <utility>

#include "vantoro/engine/session/receive_session.hpp"
#include "vantoro/engine/session/send_session.hpp"
#include "vantoro/engine/stream/stream_threads.hpp"

namespace vantoro::engine {
namespace {

void close_streams(StreamsTransport& transport) {
    std::vector<StreamHalf> halves;
    std::vector<StreamSocketPtr> sockets;
    for (auto& s : transport.streams) {
        halves.push_back(std::move(s.reader));
        halves.push_back(std::move(s.writer));
        sockets.push_back(std::move(s.socket));
    }
    transport.streams.clear();
    shutdown_transport(std::move(halves), std::move(sockets));
}

}  // namespace

Result<void> send_over_streams(StreamsTransport transport, ItemSource&, const XferOptions&,
                               SessionReport&) {
    close_streams(transport);
    return fail("sending over TCP streams is not available yet");
}

Result<void> receive_over_streams(StreamsTransport transport, std::unique_ptr<ItemHandler>,
                                  const XferOptions&, SessionReport&) {
    close_streams(transport);
    return fail("receiving over TCP streams is not available yet");
}

}  // namespace vantoro::engine
