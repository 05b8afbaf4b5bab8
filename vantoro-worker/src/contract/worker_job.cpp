/*
 * Reads a worker job from JSON text and writes one back. Reading ties keys to fields through a
 * record, lets the first failure end the read, and then checks the one rule the record does not
 * cover, that `local` is not empty. The nested pin has its own decoder, used when the record
 * reaches `pinned`. Both directions spell out the same keys by hand, so a new field has to be
 * added to both.
 */
#include "vantoro/worker/contract/worker_job.hpp"

#include "vantoro/util/json.hpp"

namespace vantoro::json {
// Has to be declared ahead of read_worker_job, whose record needs it for `pinned`. All three keys
// are required, so a pin with one of them missing fails the whole job instead of giving half a
// pin.
template <>
struct Decode<desktop::WorkerPin> {
    static Result<desktop::WorkerPin> read(const Value& v) {
        desktop::WorkerPin pin;
        Record r("struct WorkerPin");
        r.required("beneath", pin.beneath)
            .required("device", pin.device)
            .required("inode", pin.inode);
        VT_TRY(r.read(v));
        return pin;
    }
};
}  // namespace vantoro::json

namespace vantoro::desktop {

namespace {
constexpr std::string_view kWorkerJobRecord = "struct WorkerJob";
}  // namespace

Result<WorkerJob> read_worker_job(std::string_view text) {
    return json::read_document(text, [](const json::Value& root) -> Result<WorkerJob> {
        if (!root.is_object()) return fail(json::invalid_type(root, kWorkerJobRecord));
        WorkerJob job;
        json::Record r{std::string(kWorkerJobRecord)};
        r.required("ticket", job.ticket)
            .required("local", job.local)
            .defaulted("items", job.items)
            .defaulted("skip", job.skip)
            .defaulted("max_rate_bps", job.max_rate_bps)
            .defaulted("lanes", job.lanes)
            .defaulted("transport", job.transport)
            .defaulted("continuing", job.continuing)
            .defaulted("carried_bps", job.carried_bps)
            .defaulted("hold", job.hold)
            .defaulted("lists", job.lists)
            .defaulted("trusted", job.trusted)
            .defaulted("pinned", job.pinned);
        // The calls above only tie keys to fields; the members are handed over here, so a check on
        // a field's value has to come after this step.
        VT_TRY(r.read_object(root.members()));
        // The transport word is kept as given: the route choice runs any
        // word it does not know over the wire. A path is taken as given,
        // relative ones against the working folder; only an empty one names
        // nothing at all.
        if (job.local.empty()) return fail("invalid value: an empty path, expected a `local` path");
        return job;
    });
}

std::string worker_job_to_json(const WorkerJob& job) {
    json::Writer w;
    w.begin_object()
        .field("ticket", job.ticket)
        .field("local", job.local)
        .field("items", job.items)
        .field("skip", job.skip)
        .field("max_rate_bps", job.max_rate_bps)
        .field("lanes", job.lanes)
        .field("transport", job.transport)
        .field("continuing", job.continuing)
        .field("carried_bps", job.carried_bps)
        .field("hold", job.hold)
        .field("lists", job.lists)
        .field("trusted", job.trusted);
    // A job without a pin gets no `pinned` key at all, which the reader accepts because that key
    // is defaulted there.
    if (job.pinned)
        w.key("pinned")
            .begin_object()
            .field("beneath", job.pinned->beneath)
            .field("device", job.pinned->device)
            .field("inode", job.pinned->inode)
            .end_object();
    w.end_object();
    return w.take();
}

}  // namespace vantoro::desktop
