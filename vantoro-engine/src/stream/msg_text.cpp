/*
 * Writes a control message as one line of readable text. Visiting the variant picks the Describe
 * overload for its type, which names the fields one after another. Fields supplies the braces,
 * commas and value formats, so each overload only lists names and values. All of it appends to one
 * caller-owned string.
 */
#include "stream/msg_text.hpp"

#include <charconv>
#include <cmath>

#include "vantoro/util/escaped_controls.hpp"

namespace vantoro::engine {
namespace {

// Shortest text that reads back; plain digits with a fraction in the
// middle range, an exponent ("1e20", "1.5e-7") outside it.
void append_f64(std::string& out, double d) {
    // NaN and the infinities are handled first because the digit handling below expects a number
    // with digits.
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d > 0 ? "inf" : "-inf";
        return;
    }
    char buf[64];
    const double mag = std::fabs(d);
    // Zero is named here because it lies below the lower bound but should still read as 0.0. Fixed
    // text in this range needs at most about two dozen characters, so the buffer is large enough.
    if (mag == 0 || (mag >= 1e-4 && mag < 1e16)) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        std::string_view text(buf, static_cast<size_t>(end - buf));
        out += text;
        // A whole number such as 3 comes out of to_chars without a point; the suffix makes it 3.0,
        // so it still reads as a floating-point value.
        if (text.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view text(buf, static_cast<size_t>(end - buf));
    // to_chars writes a sign and at least two exponent digits, as in "1e+20" or "1.5e-07". The
    // part up to the "e" is kept and the exponent rewritten: the plus and leading zeros go, giving
    // "1e20" and "1.5e-7".
    const size_t e = text.find('e');
    out += text.substr(0, e + 1);
    std::string_view exp = text.substr(e + 1);
    if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
    bool negative = false;
    // The minus is set aside so that the zeros behind it can be stripped, then put back.
    if (!exp.empty() && exp.front() == '-') {
        negative = true;
        exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    if (negative) out += '-';
    out += exp;
}

// Writes one braced field list. The constructor opens it and the destructor closes it, so an
// object must end before anything else is appended to the string.
class Fields {
  public:
    Fields(std::string& out, const char* name) : out_(out) {
        out_ += name;
        out_ += " { ";
    }
    ~Fields() { out_ += " }"; }

    // Writes the separator and the name only; a call to value must follow. The count keeps a comma
    // from appearing before the first field.
    Fields& field(const char* name) {
        if (count_++ > 0) out_ += ", ";
        out_ += name;
        out_ += ": ";
        return *this;
    }
    void value(const std::string& s) { append_quoted(out_, s); }
    void value(bool b) { out_ += b ? "true" : "false"; }
    void value(double d) { append_f64(out_, d); }
    void value(uint32_t n) { out_ += std::to_string(n); }
    void value(uint64_t n) { out_ += std::to_string(n); }
    void value(int64_t n) { out_ += std::to_string(n); }
    // The inner value goes through the same overloads, so an absent list gives None and a present
    // number 7 gives Some(7).
    template <typename T>
    void value(const std::optional<T>& v) {
        if (!v) {
            out_ += "None";
            return;
        }
        out_ += "Some(";
        value(*v);
        out_ += ')';
    }
    // The pairs (0, 4) and (8, 2) give "[(0, 4), (8, 2)]", and an empty list gives "[]".
    void value(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
        out_ += '[';
        for (size_t i = 0; i < ranges.size(); ++i) {
            if (i > 0) out_ += ", ";
            out_ += '(' + std::to_string(ranges[i].first) + ", " +
                    std::to_string(ranges[i].second) + ')';
        }
        out_ += ']';
    }

    template <typename T>
    Fields& put(const char* name, const T& v) {
        field(name).value(v);
        return *this;
    }

  private:
    std::string& out_;
    size_t count_ = 0;
};

// There is no catch-all overload, so a new message type without a matching one here stops the
// build at the visit. Each Fields is a temporary whose closing brace is written at the end of the
// statement, after the last put.
struct Describe {
    std::string& out;
    void operator()(const proto::msg::Offer& m) {
        Fields(out, "Offer")
            .put("file_id", m.file_id)
            .put("name", m.name)
            .put("size", m.size)
            .put("block", m.block)
            .put("synthetic", m.synthetic)
            .put("mode", m.mode)
            .put("mtime", m.mtime)
            .put("resume", m.resume)
            .put("tree", m.tree)
            .put("index_len", m.index_len);
    }
    void operator()(const proto::msg::Accept& m) {
        Fields(out, "Accept")
            .put("file_id", m.file_id)
            .put("max_data", m.max_data)
            .put("have", m.have);
    }
    void operator()(const proto::msg::Reject& m) { Fields(out, "Reject").put("reason", m.reason); }
    void operator()(const proto::msg::Eof& m) {
        Fields(out, "Eof").put("blocks", m.blocks).put("bytes", m.bytes);
    }
    void operator()(const proto::msg::Hash& m) {
        Fields(out, "Hash").put("bytes", m.bytes).put("blake3", m.blake3);
    }
    void operator()(const proto::msg::Done& m) {
        Fields(out, "Done")
            .put("bytes", m.bytes)
            .put("blake3", m.blake3)
            .put("committed", m.committed)
            .put("rcvbuf_drops", m.rcvbuf_drops)
            .put("cpu_s", m.cpu_s)
            .put("stalls", m.stalls)
            .put("stall_ms", m.stall_ms);
    }
    void operator()(const proto::msg::Close& m) {
        Fields(out, "Close").put("ok", m.ok).put("reason", m.reason).put("verified", m.verified);
    }
    void operator()(const proto::msg::Error& m) { Fields(out, "Error").put("msg", m.msg); }
    void operator()(const proto::msg::Pace& m) { Fields(out, "Pace").put("bps", m.bps); }
    void operator()(const proto::msg::Wait& m) {
        Fields(out, "Wait").put("reason", m.reason).put("ahead", m.ahead);
    }
    void operator()(const proto::msg::Until& m) {
        Fields(out, "Until").put("file_id", m.file_id).put("block", m.block);
    }
    void operator()(const proto::msg::Checking& m) { Fields(out, "Checking").put("done", m.done); }
};

}  // namespace

std::string msg_debug_text(const proto::Msg& message) {
    std::string out;
    std::visit(Describe{out}, message);
    return out;
}

}  // namespace vantoro::engine
