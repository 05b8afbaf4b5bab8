/*
 * Builds the displayable form of a ticket and converts it, and file clashes, to and from JSON. A
 * view is made from a parsed ticket first; once a local file is chosen, an upload whose remote
 * path names nothing can take its name from that file. Port 443 is treated as the default and
 * stored as 0, a convention shared by the builder and the JSON form.
 */
#include "vantoro/desktop/records/ticket_view.hpp"

#include "vantoro/engine/engine.hpp"
#include "vantoro/worker/contract/safe_file_name.hpp"

namespace vantoro::desktop {

void write_ticket_view(json::Writer& out, const TicketView& v) {
    out.begin_object();
    out.field("host", v.host);
    // Both 0 and 443 mean the default port, so the key is left out and reads back as defaulted. A
    // view holding 443 therefore returns without an explicit port.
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

// Path and local size are required; the remote details and both times may be missing, so a clash
// can be read with little known about the other side.
Result<FileClash> read_file_clash(const json::Value& value) {
    FileClash c;
    json::Record r("struct FileClash");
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

namespace vantoro::desktop {

namespace {
// The text after the last "/" once trailing slashes are gone.
std::string last_component(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // "in/logs//" has already become "in/logs" and gives "logs". Without a slash the whole text
    // stays, and a path of slashes alone gives an empty name.
    if (auto slash = path.rfind('/'); slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    return std::string(path);
}
}  // namespace

// Copies the ticket's values and derives the port, the two kind flags and the file name. The flags
// come first because the choice of name depends on `set`.
TicketView make_ticket_view(const engine::Ticket& t) {
    TicketView v;
    auto split = engine::split_host_port(t.h, t.w);
    v.host = split.host;
    v.web_port = split.port == 443 ? 0 : split.port;
    v.direction = t.d;
    v.remote_path = t.n;
    // The same value 2 means a set for a download and a folder for an upload, so at most one flag
    // is true.
    bool v2 = t.v == 2;
    v.set = v2 && t.d == "download";
    v.folder = v2 && t.d == "upload";
    // Download names go through the file name helpers, while an upload takes the last part of its
    // remote path as it stands.
    if (v.set)
        v.file_name = safe_file_name(t.n);
    else if (t.d == "download")
        v.file_name = single_file_name(t.n);
    else
        v.file_name = last_component(t.n);
    v.size = t.b;
    v.root_name = t.r;
    v.start_by = t.x;
    v.file_count = t.c;
    v.resume_hours = t.k;
    return v;
}

// Call after make_ticket_view, since it relies on the direction, folder flag and remote path and
// overwrites the name. Downloads and folder uploads are left alone.
void name_after_chosen_file(TicketView& view, const std::optional<std::filesystem::path>& local) {
    if (view.direction != "upload" || view.folder) return;
    // Any character other than a slash means the remote path already gives a name, so "/in/" keeps
    // "in". An empty path or "/" goes on to use the local file, or clears the name when none is
    // chosen.
    if (view.remote_path.find_first_not_of('/') != std::string::npos) return;
    view.file_name = local ? upload_file_name(view.remote_path, *local) : std::string();
}

}  // namespace vantoro::desktop
