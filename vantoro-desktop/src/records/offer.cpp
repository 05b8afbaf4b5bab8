/*
 * Writes a link offer as one JSON object, using the same ticket, path, clash and receive writers
 * as other records. Parts that may be absent keep their key and are written as null.
 */
#include "vantoro/desktop/records/offer.hpp"

#include "vantoro/desktop/records/job.hpp"

namespace vantoro::desktop {

Result<void> write_offer(json::Writer& out, const LinkOffer& o) {
    out.begin_object().field("id", o.id);
    out.key("ticket");
    write_ticket_view(out, o.ticket);
    out.key("local");
    // No local path yet is a normal state and gives null, whereas a path that put_path rejects
    // ends the whole offer with an error.
    if (o.local)
        VT_TRY(put_path(out, *o.local));
    else
        out.null();
    out.field("firstTime", o.first_time)
        .field("continues", o.continues)
        .field("resuming", o.resuming)
        .field("existing", o.existing);
    out.key("clash");
    if (o.clash)
        write_file_clash(out, *o.clash);
    else
        out.null();
    out.field("compare", o.compare).field("progress", o.progress).field("starting", o.starting);
    out.key("items").begin_array();
    for (const auto& item : o.items) {
        out.begin_object().key("path");
        // Failing here leaves the item, the array and the offer open in `out`, so that output
        // cannot be used.
        VT_TRY(put_path(out, item.path));
        out.field("name", item.name)
            .field("folder", item.folder)
            .field("size", item.size)
            .field("files", item.files)
            .end_object();
    }
    out.end_array();
    out.field("total", o.total).field("fileCount", o.file_count);
    out.key("receive");
    receive::write_receive(out, o.receive);
    out.end_object();
    return {};
}

}  // namespace vantoro::desktop
