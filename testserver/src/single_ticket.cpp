/*
 * Answers a POST on one fixed path with an upload ticket for a single named file. The ticket comes
 * from the transfer server if there is one; otherwise it is filled in here with a loopback address
 * and the lane asked for. The number of tickets handed out is kept under a mutex, so that another
 * thread can read it.
 */
#include "vantoro/testserver/single_ticket.hpp"

#include "vantoro/engine/engine.hpp"
#include "vantoro/testserver/receive_portal.hpp"
#include "vantoro/testserver/transfer_server.hpp"
#include "vantoro/util/json.hpp"
#include "vantoro/util/json_record.hpp"

namespace vantoro::testserver {

SingleTickets::SingleTickets(std::filesystem::path root, TransferServer* transfers)
    : root_(std::move(root)), transfers_(transfers) {}

std::optional<Script> SingleTickets::answer(const ReceivedRequest& request) {
    if (request.path != kSingleTicketPath) return std::nullopt;
    if (request.method != "POST") return refusal(405, "method", "Use POST.");
    // A missing header and an empty one get the same 401.
    if (request.header("x-vantoro-ticket").value_or("").empty())
        return refusal(401, "ticket", "No ticket.");
    uint32_t lane = 0;
    std::string path;
    json::Record r("struct SingleRequest");
    r.required("lane", lane).required("path", path);
    if (!json::read_document(request.body, [&](const json::Value& v) { return r.read(v); }) ||
        path.empty())
        return refusal(400, "bad_request", "The request could not be read.");

    size_t number = 0;
    {
        std::lock_guard lock(mu_);
        // Counting comes after the checks, so refused requests leave the number alone. The copy
        // taken under the lock gives this request its own number, even when others arrive
        // together.
        number = ++issued_;
    }
    engine::Ticket t;
    if (transfers_ != nullptr) {
        TransferSpec spec;
        spec.direction = UdpDirection::Upload;
        spec.path = root_;
        spec.name = path;
        t = transfers_->issue(spec).ticket();
    } else {
        t.v = 1;
        t.h = "127.0.0.1";
        t.p = 9;
        t.i = {lane};
        t.s = "single-" + std::to_string(number);
        t.d = "upload";
    }
    // The client's path becomes the ticket's name in both branches.
    t.n = path;
    json::Writer w;
    w.begin_object().field("ticket", engine::ticket_to_text(t)).end_object();
    Script s;
    s.body = w.take();
    return s;
}

size_t SingleTickets::issued() const {
    std::lock_guard lock(mu_);
    return issued_;
}

}  // namespace vantoro::testserver
