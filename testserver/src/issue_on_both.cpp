/*
 * Issues one ticket under a single secret on both the transfer server and the ticket API.
 */
#include "vantoro/testserver/issue_on_both.hpp"

#include <filesystem>
#include <memory>

#include "vantoro/engine/engine.hpp"

namespace vantoro::testserver {

TransferTicket issue_on_both(TransferServer& server, TicketApi& api, TransferSpec spec) {
    const bool upload = spec.direction == UdpDirection::Upload;
    std::filesystem::path shared_part;
    if (upload && spec.version < 2 && !spec.name.empty()) {
        if (auto part = engine::part_file_path(spec.path / spec.name)) {
            shared_part = std::move(*part);
            // Set before issue(), so both sides get the same fill object and ranges arriving by
            // one route can be taken in by the other.
            spec.local_fill = std::make_shared<engine::LocalFill>();
        }
    }
    TransferTicket t = server.issue(spec);
    ApiTicket a;
    a.secret = t.secret_text;
    a.upload = upload;
    a.path = spec.path;
    // From version 2 the name becomes a folder: "/up" and "a" admit "/up/a".
    if (upload && spec.version >= 2 && !spec.name.empty()) {
        a.path /= spec.name;
        std::error_code ec;
        std::filesystem::create_directories(a.path, ec);
    } else if (upload && !spec.name.empty()) {
        a.name = spec.name;
    }
    if (spec.local_fill) {
        a.range_fill = spec.local_fill;
        a.range_part = shared_part;
    }
    api.admit(std::move(a));
    return t;
}

}  // namespace vantoro::testserver
