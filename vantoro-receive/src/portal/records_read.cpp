/*
 * Reads the portal's JSON records into their structs. Each reader binds JSON keys to the members
 * of a local value, lets the record fill them in one read, and returns the value only if that read
 * succeeded, so a half-filled struct never gets out. Required keys are those a record is useless
 * without; the others are defaulted.
 */
#include "vantoro/receive/portal/records.hpp"

namespace vantoro::receive {

Result<Branding> read_branding(const json::Value& v) {
    Branding b;
    json::Record r("struct Branding");
    r.defaulted("companyName", b.company_name)
        .defaulted("accent", b.accent)
        .defaulted("logo", b.logo)
        .defaulted("logoDark", b.logo_dark);
    VT_TRY(r.read(v));
    return b;
}

// Every key is defaulted, the limits among them. limits_text skips a file, size or room limit that
// holds no value, and takes an empty type list as no restriction.
Result<SendInfo> read_send_info(const json::Value& v) {
    SendInfo s;
    json::Record r("struct SendInfo");
    r.defaulted("submissionId", s.submission_id)
        .defaulted("name", s.name)
        .defaulted("message", s.message)
        .defaulted("ownerName", s.owner_name)
        .defaulted("branding", s.branding)
        .defaulted("showBadge", s.show_badge)
        .defaulted("senderEmail", s.sender_email)
        .defaulted("senderName", s.sender_name)
        .defaulted("maxBytesPerSubmission", s.max_bytes_per_submission)
        .defaulted("maxFiles", s.max_files)
        .defaulted("allowedTypes", s.allowed_types)
        .defaulted("roomLeft", s.room_left)
        .defaulted("expiresAt", s.expires_at)
        .defaulted("limits", s.limits)
        .defaulted("scanning", s.scanning);
    VT_TRY(r.read(v));
    return s;
}

Result<Redeemed> read_redeemed(const json::Value& v) {
    // The token is read as a plain string and wrapped in UploadToken only after the whole record
    // has been read.
    std::string token;
    Redeemed out;
    json::Record r("struct Redeemed");
    r.required("uploadToken", token).required("send", out.send);
    VT_TRY(r.read(v));
    out.upload_token = UploadToken(std::move(token));
    return out;
}

// All three keys are required: a ticket lacking its id, text or expiry is an error.
Result<UploadTicket> read_upload_ticket(const json::Value& v) {
    UploadTicket t;
    json::Record r("struct Ticket");
    r.required("ticketId", t.ticket_id)
        .required("ticket", t.ticket)
        .required("expiresAt", t.expires_at);
    VT_TRY(r.read(v));
    return t;
}

Result<ReceiptFile> read_receipt_file(const json::Value& v) {
    ReceiptFile f;
    json::Record r("struct ReceiptFile");
    r.defaulted("path", f.path)
        .defaulted("bytes", f.bytes)
        .defaulted("checksum", f.checksum)
        .defaulted("scanResult", f.scan_result);
    VT_TRY(r.read(v));
    return f;
}

// finish_submission reads its answer with this, and scanState is what poll_status tests to decide
// whether to go on asking.
Result<Receipt> read_receipt(const json::Value& v) {
    Receipt rc;
    json::Record r("struct Receipt");
    r.defaulted("submissionId", rc.submission_id)
        .defaulted("files", rc.files)
        .defaulted("bytes", rc.bytes)
        .defaulted("scanState", rc.scan_state)
        .defaulted("emailedTo", rc.emailed_to);
    VT_TRY(r.read(v));
    return rc;
}

// The receipt may be absent, which poll_status takes as no news and not as a failure.
Result<Status> read_status(const json::Value& v) {
    Status s;
    json::Record r("struct Status");
    r.defaulted("state", s.state).defaulted("via", s.via).defaulted("receipt", s.receipt);
    VT_TRY(r.read(v));
    return s;
}

// The send record and the stage must be there, while problems, receipt and origin may be missing,
// as for a receive that has no receipt yet.
Result<Receive> read_receive(const json::Value& v) {
    Receive rc;
    json::Record r("struct Receive");
    r.required("send", rc.send)
        .required("stage", rc.stage)
        .defaulted("problems", rc.problems)
        .defaulted("receipt", rc.receipt)
        .defaulted("origin", rc.origin);
    VT_TRY(r.read(v));
    return rc;
}

}  // namespace vantoro::receive
