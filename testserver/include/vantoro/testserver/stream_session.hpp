#pragma once
// A session on the TCP transfer port, run with the engine's own stream
// stages in the server's role: a download sends the served file, an upload
// receives into the upload folder.

#include <vector>

#include "vantoro/engine/engine.hpp"
#include "vantoro/testserver/tcp_server.hpp"

namespace vantoro::testserver {

TcpSessionResult run_stream_session(std::vector<engine::StreamConn> streams,
                                    const TcpSessionSpec& spec);

}  // namespace vantoro::testserver
