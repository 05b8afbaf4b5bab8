/*
 * Writes the portal records as JSON under the same keys their readers use, so a key added or
 * renamed here must change there too. Nested records are written in place: the outer function
 * writes the key, then the inner one writes exactly one value on the same writer. Order therefore
 * matters, and each begin needs its matching end.
 */
#include "vantoro/receive/portal/records.hpp"

namespace vantoro::receive {

void write_branding(json::Writer& out, const Branding& b) {
    out.begin_object()
        .field("companyName", b.company_name)
        .field("accent", b.accent)
        .field("logo", b.logo)
        .field("logoDark", b.logo_dark)
        .end_object();
}

void write_send_info(json::Writer& out, const SendInfo& s) {
    out.begin_object()
        .field("submissionId", s.submission_id)
        .field("name", s.name)
        .field("message", s.message)
        .field("ownerName", s.owner_name)
        .key("branding");
    // Fills the value for the "branding" key just written; nothing else may be written between the
    // two.
    write_branding(out, s.branding);
    out.field("showBadge", s.show_badge)
        .field("senderEmail", s.sender_email)
        .field("senderName", s.sender_name)
        .field("maxBytesPerSubmission", s.max_bytes_per_submission)
        .field("maxFiles", s.max_files)
        .field("allowedTypes", s.allowed_types)
        .field("roomLeft", s.room_left)
        .field("expiresAt", s.expires_at)
        .field("limits", s.limits)
        .field("scanning", s.scanning)
        .end_object();
}

void write_receipt_file(json::Writer& out, const ReceiptFile& f) {
    out.begin_object()
        .field("path", f.path)
        .field("bytes", f.bytes)
        .field("checksum", f.checksum)
        .field("scanResult", f.scan_result)
        .end_object();
}

void write_receipt(json::Writer& out, const Receipt& r) {
    // The array stays open across the loop, and without files it comes out as an empty array.
    out.begin_object().field("submissionId", r.submission_id).key("files").begin_array();
    for (const auto& f : r.files) write_receipt_file(out, f);
    out.end_array()
        .field("bytes", r.bytes)
        .field("scanState", r.scan_state)
        .field("emailedTo", r.emailed_to)
        .end_object();
}

void write_receive(json::Writer& out, const Receive& r) {
    out.begin_object().key("send");
    write_send_info(out, r.send);
    out.field("stage", r.stage).field("problems", r.problems).key("receipt");
    // The key is already written, so a value must follow: an absent receipt becomes null and the
    // key is kept.
    if (r.receipt)
        write_receipt(out, *r.receipt);
    else
        out.null();
    out.field("origin", r.origin).end_object();
}

// Writes null for no value, so the caller always gets one complete JSON value. Dereferencing
// selects the overload for a plain Receive, so this does not call itself.
void write_receive(json::Writer& out, const std::optional<Receive>& r) {
    if (r)
        write_receive(out, *r);
    else
        out.null();
}

}  // namespace vantoro::receive
