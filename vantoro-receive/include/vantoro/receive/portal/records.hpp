#pragma once
// The records of a send to a receive portal: the portal's answers (redeem,
// upload ticket, finish, status) with the records nested in them, and
// `Receive`, the portal part of an offer or a job that transfers.json and the
// snapshot carry.
//
// One reader per record serves every source, by the strict rules of
// json::Record: object or array form (the array in the key order below,
// missing trailing values defaulted), unknown keys skipped, a repeated key
// refused, whole numbers from 0 to 2^64 - 1 only, null only where a field is
// optional. Values are kept as they come. Writers write every key, in the
// key order below, absent optional values as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantoro/util/error.hpp"
#include "vantoro/util/json_record.hpp"
#include "vantoro/util/json_value.hpp"
#include "vantoro/util/json_writer.hpp"

namespace vantoro::receive {

// How far a portal send has come, in the order a send passes through them.
namespace stage {
inline constexpr std::string_view kOpening = "opening";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kSending = "sending";
inline constexpr std::string_view kFinishing = "finishing";
inline constexpr std::string_view kScanning = "scanning";
inline constexpr std::string_view kDone = "done";
}  // namespace stage

// Keys: companyName, accent, logo, logoDark.
struct Branding {
    std::string company_name;
    std::string accent;  // a colour, never checked
    std::string logo;    // an image address, never checked
    std::string logo_dark;

    bool operator==(const Branding&) const = default;
};

// Keys: submissionId, name, message, ownerName, branding, showBadge,
// senderEmail, senderName, maxBytesPerSubmission, maxFiles, allowedTypes,
// roomLeft, expiresAt, limits, scanning.
struct SendInfo {
    std::string submission_id;
    std::string name;
    std::string message;
    std::string owner_name;
    Branding branding;
    bool show_badge = false;
    std::string sender_email;
    std::string sender_name;
    std::optional<uint64_t> max_bytes_per_submission;
    std::optional<uint64_t> max_files;
    std::vector<std::string> allowed_types;
    std::optional<uint64_t> room_left;
    std::optional<std::string> expires_at;
    std::string limits;  // the limits in the portal's own words
    bool scanning = false;

    bool operator==(const SendInfo&) const = default;
};

// The credential of one portal send. It lives in memory only: no writer takes
// it, so no file and no snapshot can hold it.
class UploadToken {
  public:
    UploadToken() = default;
    explicit UploadToken(std::string value) : value_(std::move(value)) {}

    const std::string& value() const { return value_; }
    bool empty() const { return value_.empty(); }
    bool operator==(const UploadToken&) const = default;

  private:
    std::string value_;
};

// The redeem answer. Keys: uploadToken, send; both required.
struct Redeemed {
    UploadToken upload_token;
    SendInfo send;
};

// The upload-ticket answer. Keys: ticketId, ticket, expiresAt; all required.
struct UploadTicket {
    std::string ticket_id;
    std::string ticket;  // the transfer ticket text the upload runs under
    std::string expires_at;

    bool operator==(const UploadTicket&) const = default;
};

// Keys: path, bytes, checksum, scanResult.
struct ReceiptFile {
    std::string path;
    uint64_t bytes = 0;
    std::string checksum;
    std::optional<std::string> scan_result;

    bool operator==(const ReceiptFile&) const = default;
};

// The finish answer. Keys: submissionId, files, bytes, scanState, emailedTo.
struct Receipt {
    std::string submission_id;
    std::vector<ReceiptFile> files;
    uint64_t bytes = 0;
    std::string scan_state;  // see scan_state_is_final
    std::optional<std::string> emailed_to;

    bool operator==(const Receipt&) const = default;
};

// The status answer. Keys: state, via, receipt; only the receipt is used.
struct Status {
    std::string state;
    std::string via;
    std::optional<Receipt> receipt;

    bool operator==(const Status&) const = default;
};

// The portal part of an offer or a job. Keys: send, stage (both required),
// problems, receipt, origin. The upload token is not a key.
struct Receive {
    SendInfo send;
    std::string stage;                  // one of the stage words
    std::vector<std::string> problems;  // why the chosen files cannot go
    std::optional<Receipt> receipt;
    std::string origin;  // the portal's HTTPS base address
    UploadToken upload_token;

    bool operator==(const Receive&) const = default;
};

// Readers of one parsed JSON value. Errors never quote the value.
Result<Branding> read_branding(const json::Value& v);
Result<SendInfo> read_send_info(const json::Value& v);
Result<Redeemed> read_redeemed(const json::Value& v);
Result<UploadTicket> read_upload_ticket(const json::Value& v);
Result<ReceiptFile> read_receipt_file(const json::Value& v);
Result<Receipt> read_receipt(const json::Value& v);
Result<Status> read_status(const json::Value& v);
Result<Receive> read_receive(const json::Value& v);

// Writers; each appends one value to the caller's document.
void write_branding(json::Writer& out, const Branding& branding);
void write_send_info(json::Writer& out, const SendInfo& send);
void write_receipt_file(json::Writer& out, const ReceiptFile& file);
void write_receipt(json::Writer& out, const Receipt& receipt);
void write_receive(json::Writer& out, const Receive& receive);
// Null for an offer or a job without a portal part.
void write_receive(json::Writer& out, const std::optional<Receive>& receive);

}  // namespace vantoro::receive

namespace vantoro::json {
template <>
struct Decode<receive::Branding> {
    static Result<receive::Branding> read(const Value& v) { return receive::read_branding(v); }
};
template <>
struct Decode<receive::SendInfo> {
    static Result<receive::SendInfo> read(const Value& v) { return receive::read_send_info(v); }
};
template <>
struct Decode<receive::ReceiptFile> {
    static Result<receive::ReceiptFile> read(const Value& v) {
        return receive::read_receipt_file(v);
    }
};
template <>
struct Decode<receive::Receipt> {
    static Result<receive::Receipt> read(const Value& v) { return receive::read_receipt(v); }
};
template <>
struct Decode<receive::Receive> {
    static Result<receive::Receive> read(const Value& v) { return receive::read_receive(v); }
};
}  // namespace vantoro::json
