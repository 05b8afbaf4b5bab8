#pragma once
// The session target a ticket link names, as the worker builds it.

#include <string>

#include "vantoro/engine/engine.hpp"
#include "vantoro/testserver/wire_secret.hpp"

namespace vantoro::testserver::test_support {

inline engine::SessionTarget target_of(const std::string& link) {
    auto t = engine::parse_ticket(link).value();
    engine::SessionTarget target;
    target.conn_ids = t.i;
    target.udp_addr = engine::SocketAddress::loopback_v4(t.p);
    if (t.t) target.tcp_addr = engine::SocketAddress::loopback_v4(*t.t);
    target.wire_secret = wire_secret_of(t.s);
    return target;
}

}  // namespace vantoro::testserver::test_support
