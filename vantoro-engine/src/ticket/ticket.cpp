/*
 * Turns a ticket into base64url text and back, with compact JSON inside. parse_ticket peels off
 * the white space and the scheme, decodes the bytes, reads the JSON record and only then checks
 * the values, so a failure at an early step hides the later ones. ticket_to_text writes the same
 * keys and drops several optional ones when they hold nothing, which leaves the reader to its own
 * defaults for them.
 */
#include "vantoro/engine/ticket/ticket.hpp"

#include "vantoro/util/encoding.hpp"
#include "vantoro/util/json.hpp"
#include "vantoro/util/white_space.hpp"

namespace vantoro::engine {
namespace {

constexpr std::string_view kScheme = "vantoro://";
constexpr std::string_view kTicketPath = "ticket/";
constexpr uint16_t kDefaultHttpsPort = 443;

Result<Ticket> read_ticket_json(std::string_view json_text) {
    Ticket t;
    json::Record r("struct Ticket");
    // `t`: null and absence both mean no TCP port.
    r.required("v", t.v)
        .defaulted("h", t.h)
        .defaulted("w", t.w)
        .required("p", t.p)
        .defaulted("t", t.t)
        .required("i", t.i)
        .required("s", t.s)
        .required("d", t.d)
        .defaulted("n", t.n)
        .defaulted("b", t.b)
        .defaulted("r", t.r)
        .defaulted("x", t.x)
        .defaulted("c", t.c)
        .defaulted("k", t.k);
    VT_TRY(json::read_document(json_text, [&](const json::Value& v) { return r.read(v); }));
    return t;
}

}  // namespace

Result<Ticket> parse_ticket(std::string_view text) {
    std::string_view body = trim_white_space(text);
    if (body.size() >= kScheme.size() && body.starts_with(kScheme)) {
        body.remove_prefix(kScheme.size());
        while (body.starts_with(kTicketPath)) body.remove_prefix(kTicketPath.size());
    }
    auto bytes = base64url_decode(body);
    if (!bytes) {
        return fail(std::move(bytes).error().context("this does not look like a transfer ticket"));
    }
    // This view borrows from `bytes`, which must stay alive until the record is read.
    const std::string_view json_text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto ticket = read_ticket_json(json_text);
    if (!ticket) {
        return fail(std::move(ticket).error().context("this transfer ticket is not readable"));
    }
    // The version is looked at after the whole record, so a newer ticket that lacks a required key
    // is reported as unreadable, not as too new.
    if (ticket->v != 1 && ticket->v != 2) {
        return fail("this ticket is version " + std::to_string(ticket->v) +
                    ", and this program understands up to version " +
                    std::to_string(kTicketVersionMax) + ". Update vantoro.");
    }
    if (ticket->i.empty()) return fail("this transfer ticket names no lanes");
    if (ticket->p == 0) return fail("this transfer ticket names no port");
    if (ticket->d != "upload" && ticket->d != "download") {
        return fail("this transfer ticket does not say which way the file goes");
    }
    return ticket;
}

std::string ticket_to_text(const Ticket& t) {
    json::Writer w(json::Style::Compact);
    w.begin_object();
    w.field("v", t.v).field("h", t.h);
    // Zero and 443 are both left out, so a reader cannot tell them apart.
    if (t.w != 0 && t.w != kDefaultHttpsPort) w.field("w", t.w);
    w.field("p", t.p);
    if (t.t) w.field("t", *t.t);
    w.field("i", t.i).field("s", t.s).field("d", t.d).field("n", t.n).field("b", t.b);
    if (!t.r.empty()) w.field("r", t.r);
    if (t.x != 0) w.field("x", t.x);
    if (t.c != 0) w.field("c", t.c);
    if (t.k != 0) w.field("k", t.k);
    w.end_object();
    return base64url_encode(as_bytes(w.text()));
}

}  // namespace vantoro::engine
