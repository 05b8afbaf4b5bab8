/*
 * Converts TicketView and FileClash to JSON and back. The writer and the reader of a type share
 * their key names, so a key renamed in one must be renamed in the other. The readers separate keys
 * that must be present from those that may be missing.
 */
#include "vantoro/desktop/jobs/ticket_view.hpp"

namespace vantoro::desktop {

void write_ticket_view(json::Writer& out, const TicketView& v) {
    out.begin_object();
    out.field("host", v.host);
    // The port is written only when it tells something beyond the usual: 8443 appears, while 0 and
    // 443 are left out. The reader therefore cannot make webPort a required key.
    if (v.web_port != 0 && v.web_port != 443) out.field("webPort", v.web_port);
    out.field("direction", v.direction)
        .field("remotePath", v.remote_path)
        .field("fileName", v.file_name)
        .field("size", v.size)
        .field("folder", v.folder)
        .field("rootName", v.root_name)
        .field("startBy", v.start_by)
        .field("set", v.set)
        .field("fileCount", v.file_count)
        .field("resumeHours", v.resume_hours);
    out.end_object();
}

Result<TicketView> read_ticket_view(const json::Value& value) {
    TicketView v;
    // The calls below only tie keys to members of `v`; the JSON itself is first seen by r.read,
    // whose failure is returned in place of a half-filled view.
    json::Record r("struct TicketView");
    r.required("host", v.host)
        .defaulted("webPort", v.web_port)
        .required("direction", v.direction)
        .required("remotePath", v.remote_path)
        .required("fileName", v.file_name)
        .required("size", v.size)
        .defaulted("folder", v.folder)
        .defaulted("rootName", v.root_name)
        .defaulted("startBy", v.start_by)
        .defaulted("set", v.set)
        .defaulted("fileCount", v.file_count)
        .defaulted("resumeHours", v.resume_hours);
    VT_TRY(r.read(value));
    return v;
}

void write_file_clash(json::Writer& out, const FileClash& c) {
    out.begin_object()
        .field("path", c.path)
        .field("localBytes", c.local_bytes)
        .field("localModified", c.local_modified)
        .field("remoteBytes", c.remote_bytes)
        .field("remoteModified", c.remote_modified)
        .field("checksumUnavailable", c.checksum_unavailable)
        .end_object();
}

Result<FileClash> read_file_clash(const json::Value& value) {
    FileClash c;
    json::Record r("struct FileClash");
    // A clash needs at least a path and a local size. The remaining details may be missing, so
    // code that uses them has to cope with their defaults.
    r.required("path", c.path)
        .required("localBytes", c.local_bytes)
        .defaulted("localModified", c.local_modified)
        .defaulted("remoteBytes", c.remote_bytes)
        .defaulted("remoteModified", c.remote_modified)
        .defaulted("checksumUnavailable", c.checksum_unavailable);
    VT_TRY(r.read(value));
    return c;
}

}  // namespace vantoro::desktop
