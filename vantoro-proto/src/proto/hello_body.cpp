/*
 * Turns a hello body into JSON and back, and searches the far end's feature words. The writer and
 * the reader list the same ten keys, so a new field has to be added to both, under one spelling,
 * to survive the round trip.
 */
#include "vantoro/proto/hello_body.hpp"

#include "vantoro/proto/features.hpp"
#include "vantoro/util/json.hpp"

namespace vantoro::proto {

std::string hello_body_to_json(const HelloBody& b) {
    json::Writer w;
    w.begin_object()
        .field("lanes", b.lanes)
        .field("ids", b.ids)
        .field("client", b.client)
        .field("want", b.want)
        .field("max", b.max)
        .field("pull", b.pull)
        .field("to", b.to)
        .field("error", b.error)
        .field("put", b.put)
        .field("feat", b.feat)
        .end_object();
    return w.take();
}

Result<HelloBody> hello_body_from_json(std::string_view text) {
    return json::read_document(text, [](const json::Value& v) -> Result<HelloBody> {
        HelloBody b;
        json::Record r("struct HelloBody");
        r.defaulted("lanes", b.lanes)
            .defaulted("ids", b.ids)
            .defaulted("client", b.client)
            .defaulted("want", b.want)
            .defaulted("max", b.max)
            .defaulted("pull", b.pull)
            .defaulted("to", b.to)
            .defaulted("error", b.error)
            .defaulted("put", b.put)
            .defaulted("feat", b.feat);
        // A failed read returns its error here, so a partly filled body never leaves the function.
        VT_TRY(r.read(v));
        return b;
    });
}

// Compares whole words, case included; an empty list gives false.
bool has_feature(std::span<const std::string> far_end_words, std::string_view word) {
    for (const auto& w : far_end_words)
        if (w == word) return true;
    return false;
}

}  // namespace vantoro::proto
