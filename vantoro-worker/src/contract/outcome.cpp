#include "vantoro/worker/contract/outcome.hpp"

#include <cmath>

#include "vantoro/util/json.hpp"
#include "vantoro/worker/contract/verified_field.hpp"

namespace vantoro::desktop {

namespace {
constexpr std::string_view kOutcomeRecord = "struct Outcome";
}  // namespace

Outcome failed_outcome(const Error& error) {
    Outcome o;
    o.error = error.to_string();
    return o;
}

std::string outcome_to_json(const Outcome& o) {
    json::Writer w;
    w.begin_object().field("ok", o.ok);
    json_field_verified(w, o.verified)
        .field("blake3", o.blake3)
        .field("bytes", o.bytes)
        .field("resumed_bytes", o.resumed_bytes)
        .field("reused_bytes", o.reused_bytes)
        // The reader refuses null, which is all JSON has for a time that
        // is not a number: such a time is written as no time at all.
        .field("seconds", std::isfinite(o.seconds) ? o.seconds : 0.0)
        .field("error", o.error)
        .field("no_answer", o.no_answer)
        .end_object();
    return w.take();
}

Result<Outcome> read_outcome(std::string_view text) {
    return json::read_document(text, [](const json::Value& root) -> Result<Outcome> {
        if (!root.is_object()) return fail(json::invalid_type(root, kOutcomeRecord));
        Outcome o;
        json::Record r{std::string(kOutcomeRecord)};
        // A worker that had no check, hash, reuse or error to tell may leave
        // those keys out; what the job's state is made of must be there.
        r.required("ok", o.ok)
            .optional("verified", o.verified)
            .optional("blake3", o.blake3)
            .required("bytes", o.bytes)
            .required("resumed_bytes", o.resumed_bytes)
            .defaulted("reused_bytes", o.reused_bytes)
            .required("seconds", o.seconds)
            .optional("error", o.error)
            .required("no_answer", o.no_answer);
        VT_TRY(r.read_object(root.members()));
        return o;
    });
}

}  // namespace vantoro::desktop
