/*
 * Writes a Msg as a JSON object whose "t" member names the variant, and reads it back from either
 * an object or an array that starts with the name. Reading finds the variant's index from the
 * name, then jumps through a table to a reader that binds the fields and fills them. The name
 * tables and the order of the alternatives in Msg must stay in step, since one index serves them
 * all. Two entry points differ on unknown names: one fails, the other reports an empty result.
 */
#include <array>

#include "vantoro/proto/msg.hpp"
#include "vantoro/util/json.hpp"

namespace vantoro::proto {
namespace {

namespace json = vantoro::json;

// Position i names alternative i of Msg. An entry too many does not compile, but a forgotten one
// silently becomes an empty name.
constexpr std::array<std::string_view, std::variant_size_v<Msg>> kNames = {
    "offer", "accept", "reject", "eof",  "hash",  "done",
    "close", "error",  "pace",   "wait", "until", "checking"};

// Repeats kNames by hand for the error text, so a new variant has to be added here too.
constexpr std::string_view kUnknownVariantTail =
    "expected one of `offer`, `accept`, `reject`, `eof`, `hash`, `done`, `close`, `error`, "
    "`pace`, `wait`, `until`, `checking`";

// ---- writing ----------------------------------------------------------------

void write_fields(json::Writer& w, const msg::Offer& m) {
    // These keys have to match the ones in the bind overload for the same type, or a message
    // written here could not be read back.
    w.field("file_id", m.file_id)
        .field("name", m.name)
        .field("size", m.size)
        .field("block", m.block)
        .field("synthetic", m.synthetic)
        .field("mode", m.mode)
        .field("mtime", m.mtime)
        .field("resume", m.resume)
        .field("tree", m.tree)
        .field("index_len", m.index_len);
}
void write_fields(json::Writer& w, const msg::Accept& m) {
    w.field("file_id", m.file_id).field("max_data", m.max_data).field("have", m.have);
}
void write_fields(json::Writer& w, const msg::Reject& m) {
    w.field("reason", m.reason);
}
void write_fields(json::Writer& w, const msg::Eof& m) {
    w.field("blocks", m.blocks).field("bytes", m.bytes);
}
void write_fields(json::Writer& w, const msg::Hash& m) {
    w.field("bytes", m.bytes).field("blake3", m.blake3);
}
void write_fields(json::Writer& w, const msg::Done& m) {
    w.field("bytes", m.bytes)
        .field("blake3", m.blake3)
        .field("committed", m.committed)
        .field("rcvbuf_drops", m.rcvbuf_drops)
        .field("cpu_s", m.cpu_s)
        .field("stalls", m.stalls)
        .field("stall_ms", m.stall_ms);
}
void write_fields(json::Writer& w, const msg::Close& m) {
    w.field("ok", m.ok).field("reason", m.reason).field("verified", m.verified);
}
void write_fields(json::Writer& w, const msg::Error& m) {
    w.field("msg", m.msg);
}
void write_fields(json::Writer& w, const msg::Pace& m) {
    w.field("bps", m.bps);
}
void write_fields(json::Writer& w, const msg::Wait& m) {
    w.field("reason", m.reason).field("ahead", m.ahead);
}
void write_fields(json::Writer& w, const msg::Until& m) {
    w.field("file_id", m.file_id).field("block", m.block);
}
void write_fields(json::Writer& w, const msg::Checking& m) {
    w.field("done", m.done);
}

// ---- reading ----------------------------------------------------------------

// Binds a variant's fields, in declaration order, with what absence means.
void bind(json::Record& r, msg::Offer& m) {
    // The order of the calls matters: elements of the array form carry no keys, so position alone
    // ties them to a field. A new field therefore belongs at the end, and not as required if
    // messages without it must still be read.
    r.required("file_id", m.file_id)
        .required("name", m.name)
        .optional("size", m.size)
        .required("block", m.block)
        .required("synthetic", m.synthetic)
        .defaulted("mode", m.mode)
        .defaulted("mtime", m.mtime)
        .defaulted("resume", m.resume)
        .defaulted("tree", m.tree)
        .defaulted("index_len", m.index_len);
}
void bind(json::Record& r, msg::Accept& m) {
    r.required("file_id", m.file_id).required("max_data", m.max_data).defaulted("have", m.have);
}
void bind(json::Record& r, msg::Reject& m) {
    r.required("reason", m.reason);
}
void bind(json::Record& r, msg::Eof& m) {
    r.required("blocks", m.blocks).required("bytes", m.bytes);
}
void bind(json::Record& r, msg::Hash& m) {
    r.required("bytes", m.bytes).required("blake3", m.blake3);
}
// Only the byte count is required. Unlike in Hash, blake3 may be absent here.
void bind(json::Record& r, msg::Done& m) {
    r.required("bytes", m.bytes)
        .optional("blake3", m.blake3)
        .defaulted("committed", m.committed)
        .defaulted("rcvbuf_drops", m.rcvbuf_drops)
        .defaulted("cpu_s", m.cpu_s)
        .defaulted("stalls", m.stalls)
        .defaulted("stall_ms", m.stall_ms);
}
void bind(json::Record& r, msg::Close& m) {
    r.required("ok", m.ok).optional("reason", m.reason).defaulted("verified", m.verified);
}
void bind(json::Record& r, msg::Error& m) {
    r.required("msg", m.msg);
}
void bind(json::Record& r, msg::Pace& m) {
    r.required("bps", m.bps);
}
void bind(json::Record& r, msg::Wait& m) {
    r.required("reason", m.reason).required("ahead", m.ahead);
}
void bind(json::Record& r, msg::Until& m) {
    r.required("file_id", m.file_id).required("block", m.block);
}
void bind(json::Record& r, msg::Checking& m) {
    r.required("done", m.done);
}

// Indexed like kNames, so both tables need the same order.
constexpr std::array<std::string_view, std::variant_size_v<Msg>> kRecordNames = {
    "struct variant Msg::Offer", "struct variant Msg::Accept", "struct variant Msg::Reject",
    "struct variant Msg::Eof",   "struct variant Msg::Hash",   "struct variant Msg::Done",
    "struct variant Msg::Close", "struct variant Msg::Error",  "struct variant Msg::Pace",
    "struct variant Msg::Wait",  "struct variant Msg::Until",  "struct variant Msg::Checking"};

// The variant index named by a "t" value; the name is compared byte for byte.
Result<size_t> variant_index(const json::Value& tag) {
    if (!tag.is_string()) return std::unexpected(json::invalid_type(tag, "variant identifier"));
    for (size_t i = 0; i < kNames.size(); ++i)
        if (tag.as_string() == kNames[i]) return i;
    // The name is the peer's text, shown as it came: it was meant to be one of
    // a fixed list of words, not data.
    return fail("unknown variant `" + tag.as_string() + "`, " + std::string(kUnknownVariantTail));
}

template <size_t I>
Result<Msg> read_variant(const json::Value& v, bool array_form) {
    std::variant_alternative_t<I, Msg> m;
    json::Record r{std::string(kRecordNames[I])};
    bind(r, m);
    if (array_form) {
        // Element 0 is the variant name that read_msg has already used, so the fields start at
        // element 1: in ["eof", 4, 4096] blocks is 4 and bytes is 4096.
        auto elems = std::span<const json::Value>(v.items()).subspan(1);
        VT_TRY(r.read_array(elems));
    } else {
        VT_TRY(r.read_object(v.members()));
    }
    return Msg(std::in_place_index<I>, std::move(m));
}

// Turns a run-time index into a template argument through a table with one reader per alternative;
// index 3 calls read_variant<3>, which reads an Eof. The index is not checked, so it must come
// from variant_index.
template <size_t... I>
Result<Msg> read_by_index(size_t index, const json::Value& v, bool array_form,
                          std::index_sequence<I...>) {
    using Reader = Result<Msg> (*)(const json::Value&, bool);
    static constexpr Reader readers[] = {&read_variant<I>...};
    return readers[index](v, array_form);
}

Result<Msg> read_msg(const json::Value& v) {
    size_t index;
    if (v.is_object()) {
        const json::Value* tag = nullptr;
        // The loop goes on after the tag is found so that a second "t" is refused instead of being
        // ignored. The tag may stand anywhere among the members.
        for (const auto& m : v.members()) {
            if (m.key != "t") continue;
            if (tag) return std::unexpected(json::duplicate_field("t"));
            tag = &m.value;
            index = VT_TRY(variant_index(*tag));
        }
        if (!tag) return std::unexpected(json::missing_field("t"));
    } else if (v.is_array()) {
        // An empty array has no name in front, which counts as the same error as an object without
        // "t".
        if (v.items().empty()) return std::unexpected(json::missing_field("t"));
        index = VT_TRY(variant_index(v.items().front()));
    } else {
        return std::unexpected(json::invalid_type(v, "internally tagged enum Msg"));
    }
    return read_by_index(index, v, v.is_array(), std::make_index_sequence<kNames.size()>());
}

// The variant name alone, as the tolerant reader reads it after a failure.
Result<std::string> read_tag(const json::Value& v) {
    std::string t;
    json::Record r("struct Tag");
    r.required("t", t);
    VT_TRY(r.read(v));
    return t;
}

}  // namespace

// The view refers to a string literal, so it stays valid after the message is gone.
std::string_view msg_name(const Msg& m) {
    return kNames[m.index()];
}

std::string msg_to_json(const Msg& m) {
    json::Writer w;
    w.begin_object().field("t", msg_name(m));
    // The type held by m selects the write_fields overload, so a new alternative without one fails
    // to compile.
    std::visit([&](const auto& body) { write_fields(w, body); }, m);
    w.end_object();
    return w.take();
}

// The strict reader: an unknown variant name is an error here, whereas decode_msg turns it into an
// empty optional.
Result<Msg> msg_from_json(std::string_view text) {
    return json::read_document(text, read_msg);
}

// Has three outcomes: a message, an empty optional for a well-formed message of an unknown
// variant, or an error. For example {"t":"later"} gives the empty optional, while {"t":"pace"}
// without bps is an error, because the name is known and its body is at fault.
Result<std::optional<Msg>> decode_msg(std::string_view text) {
    auto first = msg_from_json(text);
    if (first) return std::optional<Msg>(std::move(*first));
    auto tag = json::read_document(text, read_tag);
    // Without a readable tag the input is simply malformed, and the first error is returned
    // because it describes the full read.
    if (!tag) return std::unexpected(std::move(first).error());
    for (auto name : kNames)
        if (*tag == name) return std::unexpected(std::move(first).error());
    return std::optional<Msg>();
}

}  // namespace vantoro::proto
